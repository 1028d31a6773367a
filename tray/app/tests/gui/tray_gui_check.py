#!/usr/bin/python3
"""OBX5_traybox in real windows on the tray_gui fixture's X server, against the fake core.

usage: tray_gui_check.py CASE PROGRAM PROBE CERTS XDIR
  run      started before the core is up the icon stays grey; a left click once it is up makes it
           green; the calls in order; SIGTERM switches off and ends the session, exit 0; what is saved
  menu     a right click opens the menu, its accounts submenu opens from the keyboard
  second   a second start ends at once (0) and the first runs on; SIGHUP ends it with 0
  version  started through a symlink elsewhere: another version's box; Return hands over to the folder's updater with "5.1.11", never
           to the cwd's, SIGPIPE back to its default and the lock let go
  noupdater  the same without an updater in the folder: the exec fails, exit 0
"""
import os
import signal
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from tray_desk import GREEN, GREY, Desk, finish, free_port, wait_for  # noqa: E402

GET_VERSION, SWITCH, STATE, USER_INFO, NEW_MESSAGES, OFF_ON_EXIT = -0x45, -0x4007, -0x4026, -0x4027, -0x4028, -0x4030
failures = []


def call(code, *arg):
    return "call %d" % code + "".join(" %d" % a for a in arg)


def expect(what, got, want):
    if got != want:
        failures.append("%s: got %r, want %r" % (what, got, want))


def check(what, ok):
    if not ok:
        failures.append(what)


def case_run(desk):
    port = free_port()
    desk.init_settings(port)
    app = desk.start_app()
    check("no icon window", desk.icon_window(app) is not None)
    # The start's attempt finds nothing listening: grey, and no retry before the next tick.
    check("icon not grey before the core", wait_for(lambda: desk.icon_colour(app) == GREY, 10))
    desk.start_core(port)
    check("a connection before the click", desk.core_lines() == [])
    desk.click_icon(app)
    check("icon not green after the click", wait_for(lambda: desk.icon_colour(app) == GREEN, 15))
    expect("calls", desk.core_lines(), ["accept", "login traffic ssl=2", call(GET_VERSION), call(STATE),
                                        call(NEW_MESSAGES, 1), call(SWITCH, 0), call(STATE), call(OFF_ON_EXIT, 1),
                                        call(USER_INFO)])
    seen = len(desk.core_lines())
    app.send_signal(signal.SIGTERM)
    try:
        expect("exit status", app.wait(20), 0)
    except Exception:
        failures.append("no exit after SIGTERM")
    wait_for(lambda: desk.core_lines()[-1:] == ["terminate"], 5)
    expect("calls at the end", desk.core_lines()[seen:], [call(STATE), call(SWITCH, 0), "terminate"])
    check("LastMessageCheck not saved", "LastMessageCheck=dword:0000004d" in (desk.read(desk.registry) or ""))
    msd = open(desk.tmp + "/data/obx5-traybox/messages.msd", "rb").read()
    check("messages.msd does not hold both messages", b"Hello Ann!" in msd and b"Tonight.." in msd)
    check("updater ran", desk.read(desk.updater_argv) is None and desk.read(desk.decoy_argv) is None)


def case_menu(desk):
    port = desk.start_core(0, "--state", "1")
    desk.init_settings(port)
    app = desk.start_app()
    check("icon not green", wait_for(lambda: desk.icon_colour(app) == GREEN, 15))
    menus = lambda: [w for w in desk.windows(app) if 100 < w[3] < 400 and w[4] > 100]  # noqa: E731
    desk.click_icon(app, 3)
    check("no menu on a right click", wait_for(lambda: len(menus()) == 1, 5))
    # The second item is the accounts submenu, open only when the account list was fetched.
    for key in ("Down", "Down", "Right"):
        desk.x("xdotool", "key", key)
        time.sleep(0.1)
    check("no accounts submenu", wait_for(lambda: len(menus()) == 2, 5))
    desk.x("xdotool", "key", "Escape")
    desk.x("xdotool", "key", "Escape")
    check("the menu stays open", wait_for(lambda: menus() == [], 5))


def case_second(desk):
    desk.init_settings(free_port())
    first = desk.start_app()
    check("no icon window", desk.icon_window(first) is not None)
    second = desk.start_app()
    try:
        expect("second copy's status", second.wait(5), 0)
    except Exception:
        failures.append("the second copy still runs after 5 s")
    check("the second copy showed a window", desk.windows(second) == [])
    check("the first copy ended", first.poll() is None and desk.icon_window(first, 2) is not None)
    # SIGHUP ends it as SIGTERM does.
    first.send_signal(signal.SIGHUP)
    try:
        expect("status after SIGHUP", first.wait(20), 0)
    except Exception:
        failures.append("no exit after SIGHUP")


def case_version(desk, updater=True):
    if not updater:
        os.unlink(desk.folder + "/updater")
    port = desk.start_core(0, "--version", "5.1.11-rc")
    desk.init_settings(port)
    app = desk.start_app(via_link=True)
    box = desk.window_bigger_than(app, 100)
    check("no box", box is not None)
    if box:
        desk.key_to(box[0], "Return")
    try:
        expect("exit status", app.wait(20), 0)
    except Exception:
        failures.append("no exit after Return")
    if updater:
        check("updater did not run", wait_for(lambda: desk.read(desk.updater_argv) is not None, 10))
        expect("updater's arguments", desk.read(desk.updater_argv), "1\n5.1.11\n")
        wait_for(lambda: "lock free" in (desk.read(desk.updater_state) or ""), 5)
        state = (desk.read(desk.updater_state) or "").split()
        check("no state from updater", len(state) >= 2)
        if len(state) >= 2:
            check("SIGPIPE ignored in updater", not int(state[1], 16) & (1 << (signal.SIGPIPE - 1)))
        check("the lock held in updater", "free" in state)
    expect("the cwd's decoy", desk.read(desk.decoy_argv), None)


def main():
    case, program, probe, certs, xdir = sys.argv[1:6]
    with open(os.path.join(xdir, "display")) as f:
        display = f.read().strip()
    desk = Desk(program, probe, certs, display)
    try:
        {"run": case_run, "menu": case_menu, "second": case_second, "version": case_version,
         "noupdater": lambda d: case_version(d, updater=False)}[case](desk)
        failures.extend("the program: " + line for line in desk.app_errors())
        if failures:
            for i in range(len(desk.apps)):
                sys.stdout.write(desk.read(desk.tmp + "/app%d.err" % i) or "")
    finally:
        desk.close()
    finish(failures)


if __name__ == "__main__":
    main()
