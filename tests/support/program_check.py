"""What the Python checks of a real obx5 program share: the program as a child with its
config and debug log in a temp dir, a TestCase that ends it and reads its stderr for the
sanitizers, and the runner of one case or all. Stdlib only."""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest


def wait_for(cond, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        late = time.monotonic() > deadline
        if cond():
            return True
        if late:
            return False
        time.sleep(step)


def write_config(path, keys):
    """"key = value" lines, mode 0600 from the start; a None value leaves its key out."""
    with open(path, "w") as f:
        os.fchmod(f.fileno(), 0o600)
        for k, v in keys.items():
            if v is not None:
                f.write("%s = %s\n" % (k, v))


class Program:
    """A program as a child of the check, run in its temp dir. The subclass names the config
    file, builds the keys (log_file_debug = self.debug_log) and calls start()."""

    def __init__(self, tmp, cfg_path):
        self.tmp = tmp
        self.debug_log = os.path.join(tmp, "debug.log")
        self.cfg = cfg_path

    def start(self, argv, cfg=None, env=None):
        if cfg is not None:
            write_config(self.cfg, cfg)
        e = dict(os.environ)
        e["OBX5_REGISTRY_FILE"] = os.path.join(self.tmp, "registry")  # none: no BasePath
        e.update(env or {})
        self.argv = list(argv)
        self.out = open(os.path.join(self.tmp, "stdout"), "w+")
        self.err = open(os.path.join(self.tmp, "stderr"), "w+")
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err,
                                     env=e, cwd=self.tmp)

    def log(self):
        try:
            with open(self.debug_log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stdout(self):
        with open(self.out.name, errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.err.name, errors="replace") as f:
            return f.read()

    def wait_log(self, text, timeout=20):
        return wait_for(lambda: text in self.log(), timeout)

    def wait_exit(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def fds(self):
        return sorted(int(x) for x in os.listdir("/proc/%d/fd" % self.proc.pid))

    def finish(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            if self.wait_exit(20) is None:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        self.err.close()


class ProgramCase(unittest.TestCase):
    """Ends every program of the case; a failed case prints their output and keeps the temp dir."""
    TMP_PREFIX = "program_check."
    # The sanitizers of the asan build report on stderr without failing the exit status.
    SANITIZER_MARKS = ("runtime error:", "AddressSanitizer", "LeakSanitizer")

    # The lists of the fakes the case opened, closed in this order after the programs ended.
    PEERS = ()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix=self.TMP_PREFIX)
        self.programs = []
        for name in self.PEERS:
            setattr(self, name, [])

    def started(self, program):
        self.programs.append(program)
        return program

    def path(self, name):
        return os.path.join(self.tmp, name)

    def check_program(self, program):
        for mark in self.SANITIZER_MARKS:
            self.assertNotIn(mark, program.stderr())

    def close_peers(self):
        for name in self.PEERS:
            for peer in getattr(self, name):
                peer.close()

    def failed(self):
        # _outcome.success reads True inside tearDown; the result holds what the test method did.
        outcome = self._outcome
        if hasattr(outcome, "errors"):  # Python before 3.11
            return any(e for _, e in outcome.errors if e)
        return any(t is self or getattr(t, "test_case", None) is self
                   for t, _ in outcome.result.errors + outcome.result.failures)

    def tearDown(self):
        for p in self.programs:
            p.finish()
        checked = False
        try:
            for p in self.programs:
                self.check_program(p)
            checked = True
        finally:
            self.close_peers()
            if checked and not self.failed():
                shutil.rmtree(self.tmp, ignore_errors=True)
            else:
                for p in self.programs:
                    sys.stderr.write("--- %s log\n%s--- stderr\n%s--- stdout\n%s"
                                     % (os.path.basename(p.argv[0]), p.log(), p.stderr(), p.stdout()))
                sys.stderr.write("--- kept %s\n" % self.tmp)


def arguments(program_option):
    """--<program_option> PATH --certs DIR [CASE]: the absolute paths and the case (default all)."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--" + program_option, required=True)
    ap.add_argument("--certs", required=True)
    ap.add_argument("case", nargs="?", default="all")
    args = ap.parse_args()
    return os.path.abspath(getattr(args, program_option)), os.path.abspath(args.certs), args.case


def run(module, case):
    """One case of the module by name, or all; 1 when one failed or none ran."""
    loader = unittest.TestLoader()
    suite = loader.loadTestsFromModule(module) if case == "all" else loader.loadTestsFromName(case, module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    return 0 if result.testsRun else 1
