#!/usr/bin/python3
"""radclient as the NAS against radius_codec_responder: the replies it accepts (their
Response Authenticator, Message-Authenticator and salted keys as a real client reads them),
and the requests the responder drops; and tshark's dissector reading one exchange.

usage: radius_responder_check.py --responder PATH CASE
"""
import argparse
import hashlib
import os
import re
import socket
import subprocess
import sys
import tempfile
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


def access_request(identifier, authenticator):
    pw = PASSWORD.encode().ljust(16, b"\0")
    key = hashlib.md5(SECRET.encode() + authenticator).digest()
    hidden = bytes(a ^ b for a, b in zip(pw, key))
    attrs = bytes([1, 5]) + b"bob" + bytes([2, 2 + len(hidden)]) + hidden
    return bytes([1, identifier]) + (20 + len(attrs)).to_bytes(2, "big") + authenticator + attrs


def hex_dump(direction, data):
    # text2pcap with -D: "I" runs client to server, "O" back, each from offset 0.
    lines = [direction]
    for off in range(0, len(data), 16):
        lines.append("%06x %s" % (off, " ".join("%02x" % b for b in data[off:off + 16])))
    return "\n".join(lines) + "\n"


def case_decode(port):
    # tshark reads the exchange as a second, independent client: our request, the responder's reply.
    request = access_request(0x2a, os.urandom(16))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        s.sendto(request, ("127.0.0.1", port))
        reply, _ = s.recvfrom(4096)
    with tempfile.TemporaryDirectory() as tmp:
        dump, pcap = os.path.join(tmp, "x.txt"), os.path.join(tmp, "x.pcap")
        with open(dump, "w") as f:
            f.write(hex_dump("I", request) + hex_dump("O", reply))
        r = subprocess.run(["/usr/bin/text2pcap", "-q", "-D", "-u", "40000,1812", dump, pcap],
                           capture_output=True, text=True, timeout=10)
        expect(r.returncode == 0, "text2pcap", r.stdout + r.stderr)
        r = subprocess.run(["/usr/bin/tshark", "-n", "-r", pcap, "-o", "radius.shared_secret:" + SECRET,
                            "-o", "radius.validate_authenticator:TRUE", "-V"],
                           capture_output=True, text=True, timeout=10)
    out = r.stdout + r.stderr
    expect(r.returncode == 0 and "Malformed" not in out, "tshark decodes both without a malformed packet", out)
    expect(out.count("RADIUS Protocol") == 2, "two RADIUS packets", out)
    answer = out[out.index("Code: Access-Accept (2)"):]
    # With the shared secret tshark checks the Response Authenticator against the request's.
    for line in ("[This is a response to a request in frame 1]", "[Valid Authenticator: True]",
                 "Framed-IP-Address: 192.0.2.7"):
        expect(line in answer, line, out)
    expect(re.search(r"Authenticator: [0-9a-f]{32} \[correct\]", answer), "Response Authenticator correct", out)
    avps = re.split(r"\n\s+AVP: t=", answer)[1:]

    def has_avp(head, *lines):
        return any(a.startswith(head) and all(x in a for x in lines) for a in avps)

    expect(has_avp("Message-Authenticator(80) l=18 "), "Message-Authenticator", out)
    expect(has_avp("Vendor-Specific(26) l=23 vnd=ciscoSystems(9)", "Vendor ID: ciscoSystems (9)",
                   "VSA: t=Cisco-AVPair(1) l=17 val=ip:addr-pool=p1"), "Cisco-AVPair under vendor 9", out)
    # Salt, length byte, 16 key bytes padded to 32: 36 bytes each, in a vendor-specific attribute of their own.
    for name, t in (("MS-MPPE-Send-Key", 16), ("MS-MPPE-Recv-Key", 17)):
        expect(has_avp("Vendor-Specific(26) l=42 vnd=Microsoft(311)", "Vendor ID: Microsoft (311)",
                       f"VSA: t={name}({t}) l=36 val="), name + " under vendor 311", out)
    return ""


CASES = {"Decode": case_decode, "Accept": case_accept, "Reject": case_reject, "Accounting": case_accounting, "WrongSecret": case_wrong_secret}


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
