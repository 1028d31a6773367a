#!/usr/bin/python3
"""The real obx5_radius against the scripted core of radius_core.py: both sessions' logins and
calls, TLS, the refusals, the start-up, the endpoints and their console and log lines.

usage: radius_check.py --server PATH --certs DIR CASE   (CASE: a class below, or all)
"""
import os
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import program_check  # noqa: E402
from program_check import wait_for  # noqa: E402
from radius_core import FEED, LOG_LINES, UPLOAD, ScriptedCore  # noqa: E402

SERVER = None
CERTS = None
LOGIN, PASSWORD = "radius", "RadSecret-41c9"
SSL_OFF = "SSL is disabled. All data is transmitted to/from obx5_core unencrypted!"


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def datagram(code, attrs=b"", identifier=1):
    """A RADIUS packet: the header, a zero authenticator, the attribute bytes."""
    return bytes([code, identifier]) + (20 + len(attrs)).to_bytes(2, "big") + bytes(16) + attrs


NAS_ID = bytes([32, 8]) + b"nas-01"  # NAS-Identifier "nas-01"


class Server(program_check.Program):
    """obx5_radius, its endpoints on 127.0.0.1."""

    def __init__(self, tmp, core=None, keys=None, args=None, env=None, config=True, cfg_path=None):
        super().__init__(tmp, cfg_path or os.path.join(tmp, "radius5.cfg"))
        self.auth_port, self.acct_port = free_udp_port(), free_udp_port()
        cfg = {"log_file_debug": self.debug_log, "radius_ssl_type": "none",
               "core_host": "127.0.0.1", "core_port": str(core.port) if core else "1",
               "radius_login": LOGIN, "radius_password": PASSWORD,
               "radius_auth_host": "127.0.0.1", "radius_auth_port": str(self.auth_port),
               "radius_acct_host": "127.0.0.1", "radius_acct_port": str(self.acct_port)}
        cfg.update(keys or {})
        e = {"TZ": "UTC"}
        e.update(env or {})
        self.start([SERVER] + (["-c", self.cfg] if args is None else list(args)), cfg if config else None, e)

    def wait_stdout(self, text, timeout=20):
        return wait_for(lambda: text in self.stdout(), timeout)

    def wait_bound(self, timeout=20):
        """Until the child holds a UDP socket on each endpoint port that it opened."""
        def inodes():
            out = set()
            for fd in os.listdir("/proc/%d/fd" % self.proc.pid):
                try:
                    link = os.readlink("/proc/%d/fd/%s" % (self.proc.pid, fd))
                except OSError:
                    continue
                if link.startswith("socket:["):
                    out.add(link[8:-1])
            return out

        def bound():
            with open("/proc/net/udp") as f:
                rows = [line.split() for line in f.readlines()[1:]]
            mine = inodes()
            ports = {int(r[1].split(":")[1], 16) for r in rows if r[9] in mine}
            held = {p for p in (self.auth_port, self.acct_port)}
            return bool(ports & held) and (ports >= held or "Connect failed" in self.log())
        if not wait_for(bound, timeout):
            raise AssertionError("the endpoints are not bound")

    def send(self, port, data):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.sendto(data, ("127.0.0.1", port))
        s.close()


class ServerCase(program_check.ProgramCase):
    TMP_PREFIX = "radius_check."
    SANITIZER_MARKS = program_check.ProgramCase.SANITIZER_MARKS + ("ThreadSanitizer",)
    PEERS = ("cores", "held")

    def setUp(self):
        super().setUp()
        self.servers = self.programs

    def check_program(self, program):
        super().check_program(program)
        self.assertNotIn(PASSWORD, program.log() + program.stderr() + program.stdout())

    def core(self, **kw):
        c = ScriptedCore(LOGIN, PASSWORD, **kw)
        self.cores.append(c)
        return c

    def server(self, core=None, **kw):
        return self.started(Server(self.tmp, core, **kw))

    def tls_keys(self, ca="ca.pem"):
        return {"radius_ssl_type": "tls1", "radius_ssl_ca_file": os.path.join(CERTS, ca)}

    def tls_core(self, cert="server", **kw):
        return self.core(cert=os.path.join(CERTS, cert + ".pem"), key=os.path.join(CERTS, cert + ".key"), **kw)

    def hold_udp(self, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", port))
        self.held.append(s)

    def both_calls(self, core, timeout=20):
        self.assertTrue(wait_for(lambda: sorted(f for f, _ in core.calls()) == [FEED, UPLOAD], timeout),
                        "calls seen: %r" % core.calls())


class Sessions(ServerCase):
    def test_both_sessions_log_in_and_make_their_calls(self):
        core = self.core()
        srv = self.server(core)
        self.both_calls(core)
        conns = core.snapshot()
        self.assertEqual([c.login for c in conns], [LOGIN, LOGIN])
        self.assertEqual([c.ssl_asked for c in conns], [0, 0])
        self.assertIn(SSL_OFF, srv.log())
        self.assertIn("RADIUS Tarif: Created...", srv.stderr())  # before the log files open
        # A code the server does not know takes no item; the calls stay up, no new login.
        self.assertTrue(core.send_items(FEED, 8))
        time.sleep(1.5)
        self.assertEqual(len(core.snapshot()), 2)
        self.assertIsNone(srv.proc.poll())

    def test_either_session_lost_makes_both_log_in_again(self):
        core = self.core()
        self.server(core, env={"OBX5_RADIUS_RECONNECT_MS_FOR_TEST": "200"})
        self.both_calls(core)
        feed = [c for c in core.snapshot() if c.function == FEED][0]
        feed.sock.close()
        # The feed's reconnect asks the upload to reconnect after its 30 s sleep; the feed's
        # own new call comes at once.
        self.assertTrue(wait_for(lambda: [f for f, _ in core.calls()].count(FEED) == 2, 20), core.calls())

    def test_stop_signals_end_the_process_with_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                core = self.core()
                srv = self.server(core)
                self.both_calls(core)
                started = time.monotonic()
                srv.proc.send_signal(sig)
                self.assertEqual(srv.wait_exit(20), 0)
                self.assertLess(time.monotonic() - started, 10)
                # Both sessions closed their connections on the way out.
                self.assertTrue(wait_for(lambda: all(c.closed.is_set() for c in core.snapshot()), 10))
                srv.finish()
                self.servers.remove(srv)
                self.cores.remove(core)
                core.close()

    def test_a_refused_call_waits_the_sleep_before_the_next_login(self):
        core = self.core(refuse_calls=True)
        self.server(core, env={"OBX5_RADIUS_RECONNECT_MS_FOR_TEST": "1000"})
        time.sleep(4.5)
        calls = core.calls()
        for function in (FEED, UPLOAD):
            times = [t for f, t in calls if f == function]
            self.assertGreaterEqual(len(times), 3, calls)
            self.assertLessEqual(len(times), 6, calls)
            gaps = [b - a for a, b in zip(times, times[1:])]
            self.assertTrue(all(g >= 0.9 for g in gaps), "0x%X: gaps %r" % (function, gaps))


class Feed(ServerCase):
    def test_each_command_of_a_push_shows_its_line(self):
        core = self.core()
        srv = self.server(core)
        self.both_calls(core)
        self.assertTrue(core.push("all"))
        self.assertTrue(srv.wait_log(LOG_LINES["nas_erase_unknown"][0]), srv.log())
        log = srv.log()
        for name, lines in LOG_LINES.items():
            for line in lines:
                self.assertIn(line, log, name)
        # Logins lower-cased on receipt; no pushed secret or password in the log.
        self.assertNotIn("Dial-User", log)
        for secret in ("AuthSecret-0e1f", "AcctSecret-77b2", "dial-pw", "vpn-pw", "tel-pw1"):
            self.assertNotIn(secret, log)
        self.assertNotIn("Unable to mantain connection", log)
        self.assertEqual(len(core.snapshot()), 2)

    def test_split_and_packed_pushes_apply_as_one(self):
        core = self.core()
        srv = self.server(core)
        self.both_calls(core)
        for script in ("split", "packed"):
            self.assertTrue(core.push(script))
        self.assertTrue(wait_for(lambda: srv.log().count(LOG_LINES["dialup_link"][0]) == 2, 10), srv.log())
        self.assertTrue(srv.wait_log(LOG_LINES["time_range"][0]))
        self.assertEqual(srv.log().count(LOG_LINES["account"][0]), 2)
        self.assertEqual(len(core.snapshot()), 2)

    def test_a_cut_push_applies_nothing_of_its_command_and_both_sessions_return(self):
        core = self.core()
        srv = self.server(core, env={"OBX5_RADIUS_RECONNECT_MS_FOR_TEST": "200"})
        self.both_calls(core)
        self.assertTrue(core.push("cut"))
        self.assertTrue(srv.wait_log("RADIUS LUMO[plugin]: [worker]: Unable to mantain connection; Reconnecting"))
        # Both calls again: the upload within its sleep (30 s), the feed at once.
        self.assertTrue(wait_for(lambda: sorted(f for f, _ in core.calls()) == [FEED, FEED, UPLOAD, UPLOAD], 40),
                        core.calls())
        log = srv.log()
        self.assertIn(LOG_LINES["account"][0], log)
        self.assertNotIn("DLink: SLID", log)
        # The new feed call takes a push again.
        self.assertTrue(core.push("split"))
        self.assertTrue(srv.wait_log(LOG_LINES["dialup_link"][0]))


class Tls(ServerCase):
    def test_verified_tls_for_both_sessions(self):
        core = self.tls_core()
        srv = self.server(core, keys=self.tls_keys())
        self.both_calls(core)
        self.assertEqual([c.tls for c in core.snapshot()], [True, True])
        self.assertNotIn(SSL_OFF, srv.log())

    def test_an_untrusted_core_gets_no_call(self):
        core = self.tls_core("untrusted")
        srv = self.server(core, keys=self.tls_keys())
        self.assertTrue(srv.wait_log("Failed to open session"))
        self.assertTrue(wait_for(lambda: len(core.snapshot()) >= 2, 20))
        time.sleep(0.5)
        self.assertEqual(core.calls(), [])

    def test_a_plain_grant_when_tls_was_asked_is_refused(self):
        core = self.tls_core(grant_plain=True)
        srv = self.server(core, keys=self.tls_keys())
        for source in ("RADIUS LUMO[upload]", "RADIUS LUMO[plugin]"):
            self.assertTrue(srv.wait_log(source + ": Failed to open session: Permission denied"), source)
        # Each session logs in twice before its sleep: the second login may still be on its way.
        self.assertTrue(wait_for(lambda: all(c.ssl_asked == 1 and not c.tls for c in core.snapshot()), 20),
                        [(c.ssl_asked, c.tls) for c in core.snapshot()])
        self.assertEqual(core.calls(), [])

    def test_an_unloadable_ca_file_does_not_start(self):
        srv = self.server(keys=self.tls_keys("no-such-ca.pem"))
        self.assertEqual(srv.wait_exit(20), 255)
        self.assertIn("Unable to load the CA certificates of radius_ssl_ca_file <%s>"
                      % os.path.join(CERTS, "no-such-ca.pem"), srv.log())


class StartUp(ServerCase):
    def test_empty_login_or_password_starts_nothing(self):
        for key in ("radius_login", "radius_password"):
            with self.subTest(key=key):
                core = self.core()
                srv = self.server(core, keys={key: ""})
                self.assertEqual(srv.wait_exit(20), 255)
                self.assertIn("RADIUS Config: %s is empty" % key, srv.log())
                self.assertEqual(core.snapshot(), [])
                self.assertNotIn("Connect failed", srv.log())
                srv.finish()
                self.servers.remove(srv)

    def test_no_c_and_no_base_path(self):
        srv = self.server(args=[], config=False)
        self.assertEqual(srv.wait_exit(20), 255)
        self.assertEqual(srv.stderr(), "Error getting config filename from registry\n")

    def test_v_prints_the_version_before_any_configuration(self):
        for args in (["-V"], ["-c", self.path("missing.cfg"), "-V"]):
            with self.subTest(args=args):
                srv = self.server(args=args, config=False)
                self.assertEqual(srv.wait_exit(20), 0)
                self.assertEqual(srv.stderr(), "%s:\t version 5.1.10 for win32\n" % SERVER)
                self.assertEqual(srv.stdout(), "")
                srv.finish()
                self.servers.remove(srv)

    def test_base_path_gives_the_config_and_the_working_directory(self):
        core = self.core()
        base = self.path("base")
        os.mkdir(base)
        with open(self.path("registry"), "w") as f:
            f.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Verno\\OBX5]\nBasePath=%s\n" % base)
        srv = self.server(core, args=[], cfg_path=os.path.join(base, "radius5.cfg"))
        self.both_calls(core)
        self.assertEqual(os.readlink("/proc/%d/cwd" % srv.proc.pid), base)

    def test_a_base_path_that_is_no_directory_is_reported_and_start_up_goes_on(self):
        core = self.core()
        missing = self.path("no-such-dir")
        with open(self.path("registry"), "w") as f:
            f.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Verno\\OBX5]\nBasePath=%s\n" % missing)
        srv = self.server(core)
        self.both_calls(core)
        self.assertIn("Unable to chdir to working directory: %s\n" % missing, srv.stderr())


class Endpoints(ServerCase):
    def test_frames_of_both_endpoints(self):
        srv = self.server()
        srv.wait_bound()
        # 19 octets: refused; the datagram after it is read whole.
        srv.send(srv.auth_port, datagram(1)[:19])
        srv.send(srv.auth_port, datagram(1, NAS_ID))
        self.assertTrue(srv.wait_log("RADIUS Auth: 2: No such file or directory"))
        log = srv.log()
        self.assertLess(log.index("RADIUS Auth: 74: Bad message"), log.index("RADIUS Auth: Packet from <nas-01>"))
        # Without NAS-Identifier and NAS-IP-Address the sender's address names the NAS.
        srv.send(srv.auth_port, datagram(1))
        self.assertTrue(srv.wait_log("RADIUS Auth: Packet from <127.0.0.1>"))
        self.assertIn("RADIUS Auth: Packet without NAS-ID/NAS-IP", srv.log())

        srv.send(srv.acct_port, datagram(4, NAS_ID))
        self.assertTrue(srv.wait_stdout("Acct: Error: 2: No such file or directory\n"))
        out = srv.stdout()
        self.assertLess(out.index("Acct: Recv...\n"), out.index("Acct: Packet from nas-01\n"))
        srv.send(srv.acct_port, datagram(4)[:19])
        self.assertTrue(srv.wait_stdout("Acct: Error: 74: Bad message\n"))
        self.assertNotIn("Reply: ", srv.stdout())

    def test_one_busy_port_leaves_the_other_endpoint_serving(self):
        for busy in ("auth", "acct"):
            with self.subTest(busy=busy):
                port = free_udp_port()
                self.hold_udp(port)
                key = "radius_%s_port" % busy
                srv = self.server(keys={key: str(port)})
                name = "RADIUS Auth" if busy == "auth" else "RADIUS Acct"
                self.assertTrue(srv.wait_log(name + ": Connect failed: 98: Address already in use"))
                srv.wait_bound()
                if busy == "auth":
                    srv.send(srv.acct_port, datagram(4, NAS_ID))
                    self.assertTrue(srv.wait_stdout("Acct: Error: 2: No such file or directory\n"))
                else:
                    srv.send(srv.auth_port, datagram(1, NAS_ID))
                    self.assertTrue(srv.wait_log("RADIUS Auth: 2: No such file or directory"))
                self.assertIsNone(srv.proc.poll())
                srv.finish()
                self.servers.remove(srv)

    def test_one_port_for_both_endpoints_is_the_auth_endpoints(self):
        # With several threads both endpoints would share the port's packets.
        for threads in ("1", "2"):
            with self.subTest(threads=threads):
                port = free_udp_port()
                srv = self.server(keys={"radius_auth_port": str(port), "radius_acct_port": str(port),
                                        "radius_threads": threads})
                self.assertTrue(srv.wait_log("RADIUS Acct: Connect failed: 98: Address already in use"))
                for _ in range(4):
                    srv.send(port, datagram(4, NAS_ID))
                self.assertTrue(srv.wait_log("RADIUS Auth: 2: No such file or directory"))
                self.assertNotIn("Acct: Recv", srv.stdout())
                self.assertIsNone(srv.proc.poll())
                srv.finish()
                self.servers.remove(srv)

    def test_both_ports_busy_ends_with_255(self):
        ports = [free_udp_port(), free_udp_port()]
        for p in ports:
            self.hold_udp(p)
        srv = self.server(keys={"radius_auth_port": str(ports[0]), "radius_acct_port": str(ports[1])})
        self.assertEqual(srv.wait_exit(20), 255)
        for name in ("RADIUS Auth", "RADIUS Acct"):
            self.assertIn(name + ": Connect failed: 98: Address already in use", srv.log())


def main():
    global SERVER, CERTS
    SERVER, CERTS, case = program_check.arguments("server")
    return program_check.run(sys.modules[__name__], case)


if __name__ == "__main__":
    sys.exit(main())
