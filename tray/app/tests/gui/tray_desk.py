"""The tray program on a real X server (Xvfb with trayer, x_session.sh): a temp copy of its
folder with a fake updater, a decoy updater in the cwd, a fake xdg-open first in PATH, a private
home, the fake core of tray/tests, and the windows found by pid with xdotool. Stdlib only; shared
by tray_gui_check.py and scripts/tray-screenshots.sh."""
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from program_check import wait_for  # noqa: E402

FAKE_CORE = os.path.join(ROOT, "tray", "tests", "fake_core.py")
LANG_DIR = os.path.join(ROOT, "tray", "lang")
LOGIN, PASSWORD = "traffic", "Tr4ffic-pass"
GREY, RED, GREEN = (0x80, 0x80, 0x80), (0xC0, 0x00, 0x00), (0x00, 0xA0, 0x00)
RECORDER = "#!/bin/sh\nprintf '%%s\\n' \"$#\" \"$@\" > '%s'\n"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def finish(failures):
    """The check's end: each failure on a line of its own, and the exit status."""
    for f in failures:
        print("FAIL " + f)
    sys.exit(1 if failures else 0)


class Desk:
    """One run's files and processes; close() ends what it started, by pid."""

    def __init__(self, program, probe, certs, display):
        self.program, self.probe, self.certs, self.display = program, probe, certs, display
        self.tmp = tempfile.mkdtemp(prefix="obx5_tray_gui.")
        d = self.tmp
        self.folder = d + "/program"
        self.cwd = d + "/cwd"
        for sub in ("program", "cwd", "bin", "config", "data"):
            os.makedirs(d + "/" + sub)
        os.makedirs(d + "/run", mode=0o700)
        shutil.copy2(program, self.folder)
        for name in os.listdir(LANG_DIR):
            if name.endswith(".msd"):
                shutil.copy2(os.path.join(LANG_DIR, name), self.folder)
        self.updater_argv = d + "/updater.argv"
        self.decoy_argv = d + "/decoy.argv"
        self.opened = d + "/opened"
        # The folder's updater also notes whether SIGPIPE still was ignored and the lock still held.
        self.updater_state = d + "/updater.state"
        self._script(self.folder + "/updater", RECORDER % self.updater_argv +
                     "grep SigIgn /proc/$$/status > '%s'\n" % self.updater_state +
                     "flock -n \"$XDG_RUNTIME_DIR/OBX5_traybox.lock\" true && echo lock free >> '%s'\n"
                     % self.updater_state)
        self._script(self.cwd + "/updater", RECORDER % self.decoy_argv)
        self._script(d + "/bin/xdg-open", RECORDER % self.opened)
        self.registry = d + "/config/registry"
        self.env = dict(os.environ, DISPLAY=display, XDG_CONFIG_HOME=d + "/config", XDG_DATA_HOME=d + "/data",
                        XDG_RUNTIME_DIR=d + "/run", OBX5_USER_REGISTRY_FILE=self.registry, LANG="C.UTF-8",
                        TZ="UTC", HOME=d, PATH=d + "/bin:" + os.environ.get("PATH", "/usr/bin:/bin"))
        self.env.pop("QT_QPA_PLATFORM", None)
        self.env.pop("LC_ALL", None)
        self.core_log = d + "/core.log"
        self.core = None
        self.apps = []

    @staticmethod
    def _script(path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, stat.S_IRWXU)

    def init_settings(self, port):
        p = subprocess.run([self.probe, "init", "127.0.0.1", str(port), LOGIN, self.certs + "/ca.pem"],
                           input=PASSWORD + "\n", capture_output=True, text=True, env=self.env, cwd=self.cwd,
                           timeout=60)
        if p.returncode != 0:
            raise RuntimeError("probe init: " + p.stderr)

    def start_core(self, port=0, *extra):
        self.core = subprocess.Popen([sys.executable, FAKE_CORE, "--login", LOGIN, "--password", PASSWORD,
                                      "--cert", self.certs + "/server.pem", "--key", self.certs + "/server.key",
                                      "--log", self.core_log, "--log-session", "--port", str(port)] + list(extra),
                                     stdout=subprocess.PIPE, text=True)
        line = self.core.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            raise RuntimeError("fake core did not start")
        return int(line[1])

    def core_lines(self):
        if not os.path.exists(self.core_log):
            return []
        with open(self.core_log) as f:
            return f.read().splitlines()

    def start_app(self, via_link=False):
        """The program from its folder, or through a symlink in another one (an autostart entry's
        or a menu's)."""
        path = self.folder + "/OBX5_traybox"
        if via_link:
            link = self.tmp + "/bin/OBX5_traybox"
            if not os.path.lexists(link):
                os.symlink(path, link)
            path = link
        app = subprocess.Popen([path], cwd=self.cwd, env=self.env,
                               stdout=subprocess.DEVNULL, stderr=open(self.tmp + "/app%d.err" % len(self.apps), "w"))
        self.apps.append(app)
        return app

    def x(self, *args):
        p = subprocess.run(list(args), capture_output=True, text=True, env=self.env, timeout=30)
        return p.stdout if p.returncode == 0 else ""

    def windows(self, app):
        """(id, x, y, width, height) of the program's mapped windows."""
        out = []
        for wid in self.x("xdotool", "search", "--onlyvisible", "--pid", str(app.pid)).split():
            g = {}
            for line in self.x("xdotool", "getwindowgeometry", "--shell", wid).splitlines():
                k, _, v = line.partition("=")
                g[k] = v
            if "WIDTH" in g:
                out.append((wid, int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])))
        return out

    def icon_window(self, app, timeout=10):
        """The tray icon's window (embedded in trayer): the program's small one."""
        found = []
        wait_for(lambda: found.extend(w for w in self.windows(app) if w[3] <= 32 and w[4] <= 32) or found, timeout)
        return found[0] if found else None

    def window_bigger_than(self, app, width, timeout=10):
        found = []
        wait_for(lambda: found.extend(w for w in self.windows(app) if w[3] > width) or found, timeout)
        return found[0] if found else None

    def pixel(self, x, y):
        shot = self.tmp + "/pixel.png"
        self.x("import", "-window", "root", shot)
        txt = self.x("/usr/bin/convert", shot, "-crop", "1x1+%d+%d" % (x, y), "txt:-")
        for line in txt.splitlines():
            if line.startswith("0,0:"):
                rgb = line.split("(")[1].split(")")[0].split(",")
                return tuple(int(float(v)) for v in rgb[:3])
        return None

    def icon_colour(self, app):
        w = self.icon_window(app)
        return self.pixel(w[1] + w[3] // 2, w[2] + w[4] // 2) if w else None

    def click(self, x, y, button=1):
        # No --sync: it waits for a motion that never comes when the pointer is there already.
        self.x("xdotool", "mousemove", str(x), str(y))
        time.sleep(0.1)
        self.x("xdotool", "click", str(button))

    def click_icon(self, app, button=1):
        # Near the icon's top: Qt's balloon reaches over its lower half.
        w = self.icon_window(app)
        self.click(w[1] + w[3] // 2, w[2] + 4, button)

    def key_to(self, wid, key):
        self.x("xdotool", "windowfocus", wid)
        time.sleep(0.2)
        self.x("xdotool", "key", key)

    def shoot(self, path, box=None):
        self.x("import", "-window", "root", path)
        if box:
            x, y, w, h = box
            self.x("/usr/bin/convert", path, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", path)

    def app_errors(self):
        """What the program's copies wrote to stderr (the sanitizers' reports)."""
        out = []
        for i in range(len(self.apps)):
            text = self.read(self.tmp + "/app%d.err" % i) or ""
            out += [line for line in text.splitlines() if "Sanitizer" in line or "runtime error" in line]
        return out

    def read(self, path):
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()

    def close(self):
        for app in self.apps:
            if app.poll() is None:
                app.kill()
                app.wait()
        if self.core:
            self.core.kill()
            self.core.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)
