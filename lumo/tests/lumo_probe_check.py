#!/usr/bin/python3
"""Runs lumo_probe against lumo_server.py, plain and TLS, one server per case.

usage: lumo_probe_check.py PROBE SERVER CERTS (the files of make_certs.sh)
"""
import os
import subprocess
import sys

PROBE, SERVER, CERTS = sys.argv[1], sys.argv[2], sys.argv[3]
LOGIN, PASSWORD, CODE = "probe", "s3cret", 1001


def run(server_args, probe_args):
    srv = subprocess.Popen([sys.executable, SERVER, "--login", LOGIN, "--password", PASSWORD, "--code", str(CODE)]
                           + server_args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = srv.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            raise RuntimeError("server did not start: %s" % srv.stderr.read())
        probe = subprocess.run([PROBE, "--host", "127.0.0.1", "--port", line[1]] + probe_args,
                               capture_output=True, text=True, timeout=60)
        srv.wait(timeout=60)
        return probe.returncode, probe.stdout, probe.stderr + srv.stderr.read()
    finally:
        if srv.poll() is None:
            srv.kill()
            srv.wait()


def main():
    failures = 0
    cert, key = os.path.join(CERTS, "server.pem"), os.path.join(CERTS, "server.key")
    ca, other_ca = os.path.join(CERTS, "ca.pem"), os.path.join(CERTS, "other_ca.pem")
    tls = ["--cert", cert, "--key", key]
    login = ["--login", LOGIN, "--password", PASSWORD]
    call = ["--call", str(CODE), "--read", "i,s,l", "i:7", "s:abc", "l:-9"]
    echoed = "7\nabc\n-9\n"
    cases = [
        ("plain call", [], login + call, 0, echoed),
        ("TLS call, verified", tls, login + ["--ssl", "1", "--ca", ca] + call, 0, echoed),
        ("TLS mode 2", tls, login + ["--ssl", "2", "--ca", ca] + call, 0, echoed),
        ("wrong password", [], ["--login", LOGIN, "--password", "nope"] + call, 1, ""),
        ("TLS asked, plain granted", tls + ["--grant-plain"], login + ["--ssl", "1", "--ca", ca] + call, 1, ""),
        ("certificate of another CA", tls, login + ["--ssl", "1", "--ca", other_ca] + call, 1, ""),
        ("refused function", [], login + ["--call", "5", "i:1"], 1, ""),
    ]
    for name, server_args, probe_args, want_rc, want_out in cases:
        rc, out, err = run(server_args, probe_args)
        ok = rc == want_rc and out == want_out and PASSWORD not in out + err
        print("%s: %s (exit %d)" % ("ok" if ok else "FAIL", name, rc))
        if not ok:
            failures += 1
            print("  stdout: %r\n  stderr: %r" % (out, err))
    rc = subprocess.run([PROBE, "--host", "127.0.0.1"], capture_output=True).returncode
    if rc != 2:
        print("FAIL: a bad command line exits 2, got %d" % rc)
        failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
