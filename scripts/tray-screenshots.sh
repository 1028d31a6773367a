#!/usr/bin/env bash
# Screenshots of the tray notifier's real windows into DIR: builds the program, makes the test
# certificates, runs it under an X server of its own (Xvfb with trayer) against the Python fake
# core, and stops all it started.  usage: scripts/tray-screenshots.sh DIR
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)

build_preset default --target OBX5_traybox obx5_tray_probe
work=$(mktemp -d /tmp/obx5_tray_shots.XXXXXX)
gui="$OBX5_ROOT/tray/app/tests/gui"
cleanup() {
  bash "$gui/x_session.sh" stop "$work/x"
  rm -rf "$work"
}
trap cleanup EXIT
bash "$OBX5_ROOT/lumo/tests/make_certs.sh" "$work/certs" >/dev/null
bash "$gui/x_session.sh" start "$work/x"
/usr/bin/python3 "$gui/tray_shots.py" "$OBX5_ROOT/build/default/tray/app/OBX5_traybox" \
  "$OBX5_ROOT/build/default/tray/probe/obx5_tray_probe" "$work/certs" "$(cat "$work/x/display")" "$out"
ls "$out"
