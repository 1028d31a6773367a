#!/usr/bin/python3
"""obx5_tray_probe init and once against fake_core.py over TLS, one fake core and one fresh
set of XDG directories per case: what once prints and exits with, the calls the core saw,
the registry file and messages.msd.

usage: tray_probe_check.py PROBE FAKE_CORE CERTS (the files of lumo/tests/make_certs.sh)
"""
import os
import stat
import subprocess
import sys
import tempfile

PROBE, FAKE, CERTS = sys.argv[1], sys.argv[2], sys.argv[3]
LOGIN, PASSWORD = "traffic", "Tr4ffic-pass"
GET_VERSION, STATE, USER_INFO, NEW_MESSAGES = -0x45, -0x4026, -0x4027, -0x4028
FULL = "connect 0\nstate 0 balance -12.50\naccounts 1\nmessages 2\n"
ALL_CALLS = ["call %d" % GET_VERSION, "call %d" % STATE, "call %d 1" % NEW_MESSAGES, "call %d" % USER_INFO]
failures = []


def cert(name):
    return os.path.join(CERTS, name)


class Case:
    def __init__(self, name):
        self.name = name
        self.tmp = tempfile.TemporaryDirectory(prefix="obx5_tray_probe.")
        d = self.tmp.name
        self.env = dict(os.environ, XDG_CONFIG_HOME=d + "/config", XDG_DATA_HOME=d + "/data",
                        XDG_RUNTIME_DIR=d + "/run", LANG="C.UTF-8", TZ="UTC", HOME=d)
        self.env.pop("OBX5_USER_REGISTRY_FILE", None)
        os.makedirs(d + "/run", mode=0o700)
        os.makedirs(d + "/cwd")
        self.registry = d + "/config/obx5/registry"
        self.msd = d + "/data/obx5-traybox/messages.msd"
        self.log = d + "/calls"
        self.core = None

    def start_core(self, *extra, leaf="server"):
        self.core = subprocess.Popen([sys.executable, FAKE, "--login", LOGIN, "--password", PASSWORD, "--cert",
                                      cert(leaf + ".pem"), "--key", cert(leaf + ".key"), "--log", self.log]
                                     + list(extra), stdout=subprocess.PIPE, text=True)
        line = self.core.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            raise RuntimeError("fake core did not start")
        return line[1]

    def probe(self, args, stdin=""):
        p = subprocess.run([PROBE] + args, input=stdin, capture_output=True, text=True, timeout=60,
                           env=self.env, cwd=self.tmp.name + "/cwd")
        if PASSWORD in p.stdout + p.stderr:
            self.fail("the password in the probe's output")
        return p

    def init(self, port, ca=cert("ca.pem")):
        p = self.probe(["init", "127.0.0.1", port, LOGIN] + ([ca] if ca else []), PASSWORD + "\n")
        if p.returncode != 0:
            self.fail("init exited %d: %s" % (p.returncode, p.stderr))

    def calls(self):
        return open(self.log).read().splitlines() if os.path.exists(self.log) else []

    def fail(self, what):
        failures.append("%s: %s" % (self.name, what))

    def expect(self, what, got, want):
        if got != want:
            self.fail("%s: got %r, want %r" % (what, got, want))

    def close(self):
        if self.core:
            self.core.kill()
            self.core.wait()
        self.tmp.cleanup()


def registry_value(text, name):
    for line in text.splitlines():
        if line.startswith(name + "="):
            return line[len(name) + 1:]
    return None


def check_full():
    c = Case("TLS, every call")
    try:
        c.init(c.start_core())
        p = c.probe(["once"])
        c.expect("once", (p.returncode, p.stdout), (0, FULL))
        c.expect("calls", c.calls(), ALL_CALLS)
        text = open(c.registry).read()
        c.expect("registry mode", stat.S_IMODE(os.stat(c.registry).st_mode), 0o600)
        c.expect("LastMessageCheck", registry_value(text, "LastMessageCheck"), "dword:0000004d")
        c.expect("Password form", (registry_value(text, "Password") or "")[:19], "hex:4f,42,58,50,31,")
        if PASSWORD in text or PASSWORD.encode().hex() in text.replace(",", "").replace("hex:", ""):
            c.fail("the password in the registry file")
        data = open(c.msd, "rb").read()
        c.expect("messages.msd start", data[:5], b"\x0d\x0a\x00\x00\x00")
        c.expect("messages.msd subject", data[5:15], b"Hello Ann!")
        # The next round asks after 77 and keeps the two.
        p = c.probe(["once"])
        c.expect("second once", p.stdout, FULL)
        c.expect("second messages call", c.calls()[-2], "call %d 78" % NEW_MESSAGES)
    finally:
        c.close()


def check_connect(name, core_args, want_stdout, want_calls, leaf="server", ca=cert("ca.pem")):
    c = Case(name)
    try:
        c.init(c.start_core(*core_args, leaf=leaf), ca)
        p = c.probe(["once"])
        c.expect("once", (p.returncode, p.stdout), (int(want_stdout.split()[1]), want_stdout))
        c.expect("calls", c.calls(), want_calls)
        return c, open(c.registry).read()
    finally:
        c.close()


def check_faults():
    check_connect("another CA's certificate", [], "connect 4\n", [], leaf="untrusted")
    check_connect("the system store does not know the test CA", [], "connect 4\n", [], ca=None)
    check_connect("plain grant", ["--mode", "plain-grant"], "connect 4\n", [])
    check_connect("rejected login", ["--mode", "reject"], "connect 4\n", [])
    check_connect("other version", ["--version", "5.1.11-x"], "connect 6\n", ["call %d" % GET_VERSION])
    check_connect("silent core", ["--mode", "silent"], "connect 4\n", [])
    # A cut messages reply: the session closes, the mark stays, the next call finds no session.
    _, text = check_connect("cut messages reply", ["--mode", "cut-reply"],
                            "connect 0\nstate 0 balance -12.50\naccounts failed 1\nmessages failed 7\n",
                            ALL_CALLS[:3])
    if registry_value(text, "LastMessageCheck") != "dword:00000000":
        failures.append("cut messages reply: LastMessageCheck moved: %r" % registry_value(text, "LastMessageCheck"))
    check_connect("wrong-sized balance", ["--mode", "wrong-size"],
                  "connect 0\nstate failed 7\naccounts failed 1\nmessages failed 1\n", ALL_CALLS[:2])


def check_settings():
    c = Case("settings")
    try:
        p = c.probe(["once"])
        c.expect("once without settings", (p.returncode, p.stdout), (10, "load failed\n"))
        for args, stdin in [(["init", "127.0.0.1", "0", LOGIN], PASSWORD), (["init", "127.0.0.1", "65536", LOGIN], PASSWORD),
                            (["init", "", "11758", LOGIN], PASSWORD), (["init", "127.0.0.1", "11758", LOGIN], "")]:
            p = c.probe(args, stdin)
            c.expect("init %s" % args[1:3], p.returncode, 2)
        c.expect("nothing saved", os.path.exists(c.registry), False)
    finally:
        c.close()


def main():
    check_full()
    check_faults()
    check_settings()
    for f in failures:
        print("FAIL " + f)
    print("%s" % ("all cases passed" if not failures else "%d failures" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
