#!/usr/bin/python3
"""radius_load against the tests' radius_codec_responder for a second a mode: its line, every
answer checked (a CHAP request, which the responder rejects, counts as bad), nothing dropped,
and the open loop held at its rate.

usage: radius_load_check.py --load PATH --responder PATH
"""
import argparse
import re
import socket
import subprocess
import sys
import time

SECRET = "load-s3cret"
LINE = re.compile(r"^radius_load mode=(pap|chap|acct) requests_per_s=(\d+) p50_us=(\d+) p99_us=(\d+) "
                  r"drops=(\d+) bad=(\d+)$")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_load(path, port, *args):
    out = subprocess.run([path, "--port", str(port), "--secret", SECRET, "--users", "1", "--seconds", "1",
                          "--warmup", "0.3", *args], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        sys.exit("radius_load failed: " + out.stderr)
    lines = out.stdout.splitlines()
    m = LINE.match(lines[0]) if len(lines) == 1 else None
    if not m:
        sys.exit("radius_load printed: %r" % out.stdout)
    return m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4)), int(m.group(5)), int(m.group(6))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--load", required=True)
    ap.add_argument("--responder", required=True)
    a = ap.parse_args()
    port = free_udp_port()
    # The responder accepts the PAP password of user1, pass1.
    proc = subprocess.Popen([a.responder, "--port", str(port), "--secret", SECRET, "--password", "pass1"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.3)
        failures = []
        for args, want_bad in ((["--mode", "pap"], False), (["--mode", "acct"], False),
                               (["--mode", "chap"], True), (["--mode", "pap", "--rate", "2000"], False)):
            mode, rate, p50, p99, drops, bad = run_load(a.load, port, *args)
            print(" ".join(args), "->", mode, rate, p50, p99, drops, bad)
            if want_bad:
                if bad == 0 or rate != 0:
                    failures.append("%s: rejects taken as answers" % args)
                continue
            if bad or drops or rate == 0 or p50 > p99:
                failures.append("%s: bad %d drops %d rate %d" % (args, bad, drops, rate))
            if "--rate" in args and not 1800 <= rate <= 2200:
                failures.append("open loop at %d/s instead of 2000" % rate)
        if failures:
            sys.exit("\n".join(failures))
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
