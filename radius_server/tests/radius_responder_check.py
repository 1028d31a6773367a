#!/usr/bin/python3
"""radclient as the NAS against radius_codec_responder: the replies it accepts (their
Response Authenticator, Message-Authenticator and salted keys as a real client reads them),
and the requests the responder drops.

usage: radius_responder_check.py --responder PATH CASE
"""
import argparse
import socket
import subprocess
import sys
import time

SECRET = "s3cret-testing"
PASSWORD = "pw-ok"
SEND_KEY = "0x000102030405060708090a0b0c0d0e0f"
RECV_KEY = "0x0f0e0d0c0b0a09080706050403020100"


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Responder:
    def __init__(self, path):
        self.port = free_udp_port()
        self.proc = subprocess.Popen(
            [path, "--port", str(self.port), "--secret", SECRET, "--password", PASSWORD],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # Up once its port is taken.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                try:
                    s.bind(("127.0.0.1", self.port))
                except OSError:
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise SystemExit("responder did not start: " + self.stop())

    def stop(self):
        self.proc.terminate()
        _, err = self.proc.communicate(timeout=10)
        return err


def radclient(port, kind, secret, attrs):
    r = subprocess.run(["/usr/bin/radclient", "-x", "-t", "1", "-r", "1", f"127.0.0.1:{port}", kind, secret],
                       input=attrs + "\n", capture_output=True, text=True, timeout=30)
    return r.returncode, r.stdout + r.stderr


def expect(cond, what, out):
    if not cond:
        print("FAILED:", what)
        print(out)
        sys.exit(1)


def case_accept(port):
    rc, out = radclient(port, "auth", SECRET, f'User-Name = "bob", User-Password = "{PASSWORD}"')
    expect(rc == 0 and "Received Access-Accept" in out, "Access-Accept", out)
    for line in ("Framed-IP-Address = 192.0.2.7", 'Cisco-AVPair = "ip:addr-pool=p1"',
                 "MS-MPPE-Send-Key = " + SEND_KEY, "MS-MPPE-Recv-Key = " + RECV_KEY, "Message-Authenticator = 0x"):
        expect(line in out, line, out)
    # The request signed too (radclient computes it): the same answer.
    rc, out = radclient(port, "auth", SECRET,
                        f'User-Name = "bob", User-Password = "{PASSWORD}", Message-Authenticator = 0x00')
    expect(rc == 0 and "MS-MPPE-Recv-Key = " + RECV_KEY in out, "Access-Accept to a signed request", out)
    return ""


def case_reject(port):
    rc, out = radclient(port, "auth", SECRET, 'User-Name = "bob", User-Password = "pw-wrong-and-longer-than-16"')
    expect(rc != 0 and "Received Access-Reject" in out, "Access-Reject", out)
    expect('Reply-Message = "Authorization failed."' in out, "Reply-Message", out)
    expect("MS-MPPE" not in out and "Framed-IP-Address" not in out, "nothing else", out)
    return ""


def case_accounting(port):
    attrs = 'User-Name = "bob", Acct-Status-Type = Stop, Acct-Session-Id = "0000002A", Acct-Session-Time = 60'
    rc, out = radclient(port, "acct", SECRET, attrs)
    expect(rc == 0 and "Received Accounting-Response" in out, "Accounting-Response", out)
    rc, out = radclient(port, "acct", SECRET, attrs + ", Message-Authenticator = 0x00")
    expect(rc == 0 and "Received Accounting-Response" in out, "Accounting-Response to a signed request", out)
    return ""


def case_wrong_secret(port):
    rc, out = radclient(port, "acct", "not-the-secret", 'User-Name = "bob", Acct-Status-Type = Start')
    expect(rc != 0 and "No reply" in out, "no Accounting-Response", out)
    rc, out = radclient(port, "auth", "not-the-secret",
                        f'User-Name = "bob", User-Password = "{PASSWORD}", Message-Authenticator = 0x00')
    expect(rc != 0 and "No reply" in out and "Received" not in out, "no reply to a signed Access-Request", out)
    rc, out = radclient(port, "auth", SECRET, 'User-Name = "bob", EAP-Message = 0x0201000801626f62')
    expect(rc != 0 and "No reply" in out, "no reply to EAP without Message-Authenticator", out)
    return "\n".join([
        "Invalid Request Authenticator from NAS <127.0.0.1> (127.0.0.1). Dropped",
        "Invalid Message-Authenticator from NAS <127.0.0.1> (127.0.0.1). Dropped",
        "EAP-Message without Message-Authenticator from NAS <127.0.0.1> (127.0.0.1). Dropped",
    ])


CASES = {"Accept": case_accept, "Reject": case_reject, "Accounting": case_accounting, "WrongSecret": case_wrong_secret}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--responder", required=True)
    ap.add_argument("case", choices=sorted(CASES))
    args = ap.parse_args()
    r = Responder(args.responder)
    try:
        want_err = CASES[args.case](r.port)
    finally:
        err = r.stop()
    expect(err.strip() == want_err, "the responder's stderr", err)
    print("ok", args.case)


if __name__ == "__main__":
    main()
