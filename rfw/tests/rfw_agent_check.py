#!/usr/bin/python3
"""The real obx5_rfw against the fake core of fake_core.py: its login and 0xA0 call, the
commands of the stream, local and remote rules with real children, the start-up and TLS.

usage: rfw_agent_check.py --agent PATH --certs DIR CASE   (CASE: a class below, or all)
"""
import os
import re
import shutil
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import program_check  # noqa: E402
from fake_core import CoreError, FakeCore  # noqa: E402
from program_check import wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
AGENT = None
CERTS = None
LOGIN, PASSWORD = "fw_agent", "CfgSecret-7f3a"


class Agent(program_check.Program):
    """obx5_rfw; PATH starts with the stand-in rsh."""

    def __init__(self, tmp, core=None, keys=None, args=(), env=None, config=True, cfg_path=None):
        super().__init__(tmp, cfg_path or os.path.join(tmp, "rfw5.cfg"))
        cfg = {"log_file_debug": self.debug_log, "rfw_ssl_type": "none", "rfw_name": "agent-1",
               "core_host": "127.0.0.1", "core_port": str(core.port) if core else "1",
               "rfw_login": LOGIN, "rfw_password": PASSWORD}
        cfg.update(keys or {})
        bindir = os.path.join(tmp, "bin")
        os.makedirs(bindir, exist_ok=True)
        shutil.copy(os.path.join(HERE, "rsh_standin.py"), os.path.join(bindir, "rsh"))
        os.chmod(os.path.join(bindir, "rsh"), 0o755)
        self.records = os.path.join(tmp, "records")
        os.makedirs(self.records, exist_ok=True)
        e = {"PATH": bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "RSH_RECORD_DIR": self.records}
        e.update(env or {})
        self.start([AGENT] + list(args), cfg if config else None, e)

    def zombie_children(self):
        n = 0
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % pid) as f:
                    rest = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if rest[1] == str(self.proc.pid) and rest[0] == "Z":
                n += 1
        return n


class AgentCase(program_check.ProgramCase):
    TMP_PREFIX = "rfw_agent."
    PEERS = ("sessions", "cores")

    def setUp(self):
        super().setUp()
        self.agents = self.programs

    def core(self, **kw):
        c = FakeCore(LOGIN, PASSWORD, **kw)
        self.cores.append(c)
        return c

    def agent(self, core=None, **kw):
        return self.started(Agent(self.tmp, core, **kw))

    def session(self, core, timeout=30):
        s = core.accept(timeout)
        self.sessions.append(s)
        return s

    def connected(self, keys=None, args=(), env=None):
        core = self.core()
        agent = self.agent(core, keys=keys, args=args, env=env)
        s = self.session(core)
        resync, name = s.accept_call()
        return core, agent, s, resync, name


class ResyncFlag(AgentCase):
    def test_f_gives_1_until_the_first_rule_then_0(self):
        core, agent, s, resync, name = self.connected(args=["-c", self.path("rfw5.cfg"), "-f"])
        self.assertEqual((resync, name), (1, "agent-1"))
        self.assertIn("Sending name: agent-1", agent.log())
        # A reconnect before any rule still asks for the resync.
        s.close()
        s = self.session(core)
        self.assertEqual(s.accept_call()[0], 1)
        s.send(2, "/usr/bin/touch " + self.path("r1"), "", "")
        self.assertTrue(wait_for(lambda: os.path.exists(self.path("r1")), 20))
        s.close()
        s = self.session(core)
        self.assertEqual(s.accept_call()[0], 0)

    def test_without_f_gives_0(self):
        _, _, _, resync, _ = self.connected(args=["-c", self.path("rfw5.cfg")])
        self.assertEqual(resync, 0)


class Commands(AgentCase):
    def test_ping_flush_unknown_and_a_cut_off_exec(self):
        core, agent, s, _, _ = self.connected(args=["-c", self.path("rfw5.cfg")])
        s.send(1)
        self.assertEqual(s.recv(), (0xC8, {}, [b"\x00\x00\x00\x01"]))
        self.assertTrue(s.nothing_within(0.5), "more than one packet for one ping")
        self.assertIn("Got ping from core. Sending reply...", agent.log())

        s.send(4)
        self.assertTrue(agent.wait_log("Got 'flush' command..."))
        self.assertTrue(s.nothing_within(0.5), "flush sent something")

        # 7 reads no item: the 1 after it is the next command, a ping.
        s.send(7, 1)
        self.assertEqual(s.recv(), (0xC8, {}, [b"\x00\x00\x00\x01"]))
        self.assertIn("Unknown command code: 7", agent.log())

        # An exec whose login and password never come is not run; the agent logs in again.
        s.send(2, "/usr/bin/touch " + self.path("cut"))
        s.close()
        s = self.session(core)
        s.accept_call()
        s.send(1)
        self.assertEqual(s.recv()[2], [b"\x00\x00\x00\x01"])
        self.assertFalse(os.path.exists(self.path("cut")))
        self.assertNotIn("Executing FW rule", agent.log())


class Stop(AgentCase):
    def test_stop_ends_the_process_with_0(self):
        _, agent, s, _, _ = self.connected(args=["-c", self.path("rfw5.cfg")])
        s.send(3)
        self.assertEqual(agent.wait_exit(20), 0)
        log = agent.log()
        self.assertIn("Got 'stop' command...", log)
        self.assertIn("[restart]: Failed flag is set...", log)

    def test_sigterm_ends_the_process_cleanly(self):
        _, agent, s, _, _ = self.connected(args=["-c", self.path("rfw5.cfg")])
        agent.proc.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait_exit(20), 0)


class ErrorPause(AgentCase):
    def test_error_logs_and_logs_in_again_after_the_pause(self):
        core, agent, s, _, _ = self.connected(args=["-c", self.path("rfw5.cfg")],
                                              env={"OBX5_RFW_ERROR_PAUSE_MS_FOR_TEST": "2000"})
        sent = time.monotonic()
        s.send(-1, "no such agent account")
        s2 = self.session(core)
        self.assertGreaterEqual(core.logins[-1] - sent, 1.9)
        s2.accept_call()
        self.assertIn("Error occured: no such agent account", agent.log())

    def test_stop_cuts_the_40_s_pause_short(self):
        _, agent, s, _, _ = self.connected(args=["-c", self.path("rfw5.cfg")])
        s.send(-1, "refused")
        self.assertTrue(agent.wait_log("Error occured: refused"))
        started = time.monotonic()
        agent.proc.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait_exit(20), 0)
        self.assertLess(time.monotonic() - started, 10)


class LocalRules(AgentCase):
    def test_no_shell_and_a_missing_program(self):
        _, agent, s, _, _ = self.connected(args=["-c", self.path("rfw5.cfg")])
        d = self.path("out")
        os.mkdir(d)
        rule = "/usr/bin/touch %s/x;touch %s/y" % (d, d)
        s.send(2, rule, "admin", "RulePw-91")
        self.assertTrue(wait_for(lambda: os.path.exists(d + "/y"), 20))
        self.assertEqual(sorted(os.listdir(d)), ["x;touch", "y"])
        self.assertTrue(agent.wait_log("Executing FW rule: %s is done." % rule))

        missing = self.path("no-such-program") + " arg"
        s.send(2, missing, "", "")
        self.assertTrue(agent.wait_log("Executing FW rule: %s is done." % missing))
        self.assertRegex(agent.log(), r"Error executing FW rule, errcode = 2 \n.*Executing FW rule: %s is done\."
                         % re.escape(missing))
        self.assertNotIn("RulePw-91", agent.log())
        self.assertNotIn(PASSWORD, agent.log())


class RemoteRules(AgentCase):
    def records(self, agent, n):
        import json
        got = []

        def done():
            got.clear()
            for name in sorted(os.listdir(agent.records)):
                if name.endswith(".json"):
                    with open(os.path.join(agent.records, name)) as f:
                        r = json.load(f)
                    if r["written"]:
                        got.append(r)
            return len(got) >= n
        self.assertTrue(wait_for(done, 20), "%d of %d rsh runs finished" % (len(got), n))
        return got

    def test_rsh_argv_with_and_without_login(self):
        _, agent, s, _, _ = self.connected(args=["-c", self.path("rfw5.cfg")],
                                           keys={"firewall_type": "cisco", "cisco_ip": "192.0.2.7"})
        rule = "ip access-list extended b; permit ip host 10.0.0.5 any"
        s.send(2, rule, "admin", "RulePw-91")
        self.records(agent, 1)
        s.send(2, "-l root", "", "RulePw-91")
        recs = self.records(agent, 2)
        argvs = sorted(r["argv"] for r in recs)
        self.assertEqual(argvs, sorted([["192.0.2.7", "-l", "admin", "-n", rule], ["192.0.2.7", "-n", "-l root"]]))
        for r in recs:
            self.assertEqual(r["fds"], [0, 1, 2])
            self.assertEqual(r["streams"]["0"], "/dev/null")
            self.assertTrue(r["streams"]["1"].startswith("pipe:"))
            self.assertEqual(r["streams"]["1"], r["streams"]["2"])
        self.assertTrue(agent.wait_log("Send rule<-l root> to remote cisco <192.0.2.7>"))
        with open("/proc/%d/cmdline" % agent.proc.pid, "rb") as f:
            cmdline = f.read()
        for secret in ("RulePw-91", PASSWORD):
            self.assertNotIn(secret, agent.log())
            self.assertNotIn(secret, agent.stderr())
            self.assertNotIn(secret.encode(), cmdline)
            for r in recs:
                self.assertNotIn(secret, " ".join(r["argv"]))


class ManyRules(AgentCase):
    def test_fifty_rules_leave_no_zombie_and_no_descriptor(self):
        _, agent, s, _, _ = self.connected(args=["-c", self.path("rfw5.cfg")],
                                           keys={"firewall_type": "cisco", "cisco_ip": "r1"})
        s.send(1)
        s.recv()
        before = agent.fds()
        for i in range(50):
            s.send(2, "rule %d" % i, "adm", "")
        s.send(1)
        self.assertEqual(s.recv(60)[2], [b"\x00\x00\x00\x01"])
        self.assertTrue(wait_for(lambda: len([n for n in os.listdir(agent.records) if n.endswith(".json")]) == 50,
                                 60))
        self.assertTrue(wait_for(lambda: agent.zombie_children() == 0 and agent.fds() == before, 20),
                        "zombies %d, fds %s then %s" % (agent.zombie_children(), before, agent.fds()))
        self.assertNotIn("RSH failed!", agent.log())


class StartUp(AgentCase):
    USAGE = ("Verno OBX billing system rfw module. Compile date: [A-Z][a-z]{2} [ 0-9]\\d \\d{4} \\d\\d:\\d\\d:\\d\\d "
             "Version: 5\\.1\\.10-016-win32\n"
             "usage: obx5_rfw \n"
             "\t\\[-c config_path\\]\t\tPath to config file\\. Default is /verno/obx5/rfw5\\.cfg\n"
             "\t\\[-f\\]\t\tResync rules on every startup\n"
             "\t\\[-v\\]\t\tVersion info\n")

    def test_v_prints_the_usage_and_reads_nothing(self):
        for args in (["-v"], ["-c", self.path("missing.cfg"), "-v"], ["-x"]):
            with self.subTest(args=args):
                agent = self.agent(args=args, config=False)
                self.assertEqual(agent.wait_exit(20), 0)
                self.assertRegex(agent.stdout(), "^" + self.USAGE + "$")
                if args != ["-x"]:  # the option parser names a bad option on stderr
                    self.assertEqual(agent.stderr(), "")
                self.agents.remove(agent)
                agent.finish()

    def test_no_base_path_and_no_c(self):
        agent = self.agent(config=False)
        self.assertNotIn(agent.wait_exit(20), (0, None))
        self.assertIn("Error getting config filename from registry\n", agent.stdout())

    def test_base_path_config_ssl_none_and_no_core(self):
        core = self.core()
        base = self.path("base")
        os.mkdir(base)
        with open(self.path("registry"), "w") as f:
            f.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Verno\\OBX5]\nBasePath=%s\n" % base)
        agent = self.agent(core, cfg_path=os.path.join(base, "rfw5.cfg"))
        s = self.session(core)
        self.assertEqual(s.accept_call(), (0, "agent-1"))
        self.assertIn("SSL is disabled. All data is transmitted to/from obx5_core unencrypted!", agent.log())
        self.assertIn("Version 5.1.10-016-win32 starting", agent.stderr())
        # The core goes: the agent retries every 30 s without end.
        s.close()
        core.close()
        self.cores.remove(core)
        self.assertTrue(agent.wait_log("[restart]: Reconnect loop. Sleeping for 30 sec...", 20))
        self.assertIsNone(agent.proc.poll())

    def test_no_core_keeps_retrying(self):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()  # nothing listens there now
        agent = self.agent(keys={"core_port": str(port)}, args=["-c", self.path("rfw5.cfg")])
        self.assertTrue(agent.wait_log("[restart]: Reconnect loop. Sleeping for 30 sec..."))
        log = agent.log()
        self.assertLess(log.index("[worker]: Unable to login; Reconnecting"),
                        log.index("[restart]: Reconnect loop. Sleeping for 30 sec..."))
        self.assertIsNone(agent.proc.poll())


class Tls(AgentCase):
    def tls_keys(self, ca="ca.pem"):
        return {"rfw_ssl_type": "tls1", "rfw_ssl_ca_file": os.path.join(CERTS, ca)}

    def test_verified_tls_session(self):
        core = self.core(cert=os.path.join(CERTS, "server.pem"), key=os.path.join(CERTS, "server.key"))
        self.agent(core, keys=self.tls_keys(), args=["-c", self.path("rfw5.cfg")])
        s = self.session(core)
        self.assertTrue(s.tls)
        self.assertEqual(s.accept_call(), (0, "agent-1"))
        s.send(1)
        self.assertEqual(s.recv()[2], [b"\x00\x00\x00\x01"])

    def test_plain_grant_when_tls_asked_is_refused(self):
        core = self.core(cert=os.path.join(CERTS, "server.pem"), key=os.path.join(CERTS, "server.key"),
                         grant_plain=True)
        agent = self.agent(core, keys=self.tls_keys(), args=["-c", self.path("rfw5.cfg")])
        s = self.session(core)
        self.assertFalse(s.tls)
        self.assertTrue(s.ssl_asked)
        # No call follows: the agent ends the session and closes.
        codes = []
        while (p := s.recv(20)) is not None:
            codes.append(p[0])
        self.assertNotIn(0xC9, codes)
        self.assertTrue(agent.wait_log("Failed to open session"))
        self.assertNotIn("Sending name", agent.log())

    def test_untrusted_certificate_gets_no_call(self):
        core = self.core(cert=os.path.join(CERTS, "untrusted.pem"), key=os.path.join(CERTS, "untrusted.key"))
        agent = self.agent(core, keys=self.tls_keys(), args=["-c", self.path("rfw5.cfg")])
        try:
            s = self.session(core)
            self.assertIsNone(s.recv(20))  # the agent's handshake fails: it closes
        except CoreError:
            pass  # the handshake failed on our side too
        self.assertTrue(agent.wait_log("Failed to open session"))
        self.assertNotIn("Sending name", agent.log())

    def test_bad_ca_file_does_not_start(self):
        agent = self.agent(keys=self.tls_keys("no-such-ca.pem"), args=["-c", self.path("rfw5.cfg")])
        self.assertNotIn(agent.wait_exit(20), (0, None))


def main():
    global AGENT, CERTS
    AGENT, CERTS, case = program_check.arguments("agent")
    return program_check.run(sys.modules[__name__], case)


if __name__ == "__main__":
    sys.exit(main())
