#!/usr/bin/python3
"""Screenshots of OBX5_traybox's real windows on an X server with a tray host, against the fake
core (version 5.1.10, internet off; another version for the last): tray.png (green), menu.png
(the accounts submenu open), messages.png, settings.png, about.png, version.png.

usage: tray_shots.py PROGRAM PROBE CERTS DISPLAY OUTDIR
"""
import os
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from tray_desk import GREEN, Desk, finish, wait_for  # noqa: E402

T0 = time.monotonic()


def note(what):
    """Progress on stderr: what was shot, and when."""
    sys.stderr.write("%5.1f s %s\n" % (time.monotonic() - T0, what))


def new_window(desk, app, known, min_width=100, timeout=10):
    found = []

    def look():
        found.extend(w for w in desk.windows(app) if w[3] >= min_width and w[0] not in known)
        return found
    wait_for(look, timeout)
    return found[0] if found else None


def shoot_window(desk, w, path, margin=8):
    note(path)
    x, y = max(w[1] - margin, 0), max(w[2] - margin, 0)
    desk.shoot(path, (x, y, w[3] + 2 * margin, w[4] + 2 * margin))


def menu_command(desk, app, downs):
    """Opens the icon's menu and picks the item downs steps down (separators are skipped)."""
    desk.click_icon(app, 3)
    time.sleep(0.5)
    for _ in range(downs):
        desk.x("xdotool", "key", "Down")
    desk.x("xdotool", "key", "Return")


def main():
    program, probe, certs, display, out = sys.argv[1:6]
    os.makedirs(out, exist_ok=True)
    failures = []
    desk = Desk(program, probe, certs, display)
    try:
        port = desk.start_core()
        desk.init_settings(port)
        app = desk.start_app()
        if not wait_for(lambda: desk.icon_colour(app) == GREEN, 20):
            failures.append("the icon did not turn green")
        # The panel's corner, four times as large, with the new messages' balloon.
        note("green")
        balloon = new_window(desk, app, set())
        desk.shoot(out + "/tray.png", (1024 - 160, 0, 160, 40))
        desk.x("/usr/bin/convert", out + "/tray.png", "-scale", "400%", out + "/tray.png")
        known = {x[0] for x in desk.windows(app)}

        # A click on the balloon opens the messages.
        if balloon:
            desk.click(balloon[1] + balloon[3] // 2, balloon[2] + balloon[4] // 2)
            dlg = new_window(desk, app, known)
            if dlg:
                time.sleep(0.3)
                shoot_window(desk, dlg, out + "/messages.png")
                known.add(dlg[0])
                desk.key_to(dlg[0], "Escape")
            else:
                failures.append("no messages window")
        else:
            failures.append("no balloon")

        # The menu, its second item (the accounts) opened with the keyboard.
        desk.click_icon(app, 3)
        time.sleep(0.5)
        for key in ("Down", "Down", "Right"):
            desk.x("xdotool", "key", key)
            time.sleep(0.2)
        time.sleep(0.3)
        note("menu")
        desk.shoot(out + "/menu.png", (1024 - 700, 0, 700, 300))
        desk.x("xdotool", "key", "Escape")
        desk.x("xdotool", "key", "Escape")
        time.sleep(0.3)

        for name, downs in (("settings", 5), ("about", 6)):
            known |= {x[0] for x in desk.windows(app) if x[3] < 100}
            menu_command(desk, app, downs)
            dlg = new_window(desk, app, known)
            if not dlg:
                failures.append("no %s window" % name)
                continue
            time.sleep(0.5)
            shoot_window(desk, dlg, "%s/%s.png" % (out, name))
            known.add(dlg[0])
            desk.key_to(dlg[0], "Escape")
            time.sleep(0.3)
        desk.close()

        # Another version: the box before the hand-over to updater.
        desk = Desk(program, probe, certs, display)
        port = desk.start_core(0, "--version", "5.1.11-rc")
        desk.init_settings(port)
        app = desk.start_app()
        box = desk.window_bigger_than(app, 100)
        if box:
            time.sleep(0.5)
            shoot_window(desk, box, out + "/version.png")
            desk.key_to(box[0], "Return")
            app.wait(20)
        else:
            failures.append("no version box")
    finally:
        desk.close()
    finish(failures)


if __name__ == "__main__":
    main()
