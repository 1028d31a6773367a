#!/usr/bin/env bash
# An X server of the tray's own (Xvfb) with a tray host (trayer) on it, for the real-window tests
# and the screenshots. start DIR: DIR/display holds ":N", DIR/pids the two pids; stop DIR: ends
# exactly those.
set -euo pipefail
cmd=$1 dir=$2

start() {
  mkdir -p "$dir"
  rm -f "$dir/display" "$dir/pids" "$dir/trayer.log"
  # -displayfd: the server picks a free display and writes its number once it is ready.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/displayfd" >"$dir/xvfb.log" 2>&1 &
  echo $! >"$dir/pids"
  for _ in $(seq 100); do
    [[ -s "$dir/displayfd" ]] && break
    sleep 0.1
  done
  [[ -s "$dir/displayfd" ]] || { echo "Xvfb did not start" >&2; stop; exit 1; }
  echo ":$(tr -d '\n' <"$dir/displayfd")" >"$dir/display"
  local display tries
  display=$(cat "$dir/display")
  # The tray host owns the selection once it is up; one that died on a busy machine is started
  # again.
  for tries in 1 2 3; do
    DISPLAY=$display trayer --edge top --align right --widthtype request --height 24 \
      --transparent false --tint 0xd0d0d0 --SetDockType true >>"$dir/trayer.log" 2>&1 &
    local trayer=$!
    for _ in $(seq 150); do
      if DISPLAY=$display xdotool search --class trayer >/dev/null 2>&1; then
        echo "$trayer" >>"$dir/pids"
        return 0
      fi
      kill -0 "$trayer" 2>/dev/null || break
      sleep 0.1
    done
    kill "$trayer" 2>/dev/null || true
    echo "trayer did not start (try $tries)" >&2
  done
  cat "$dir/trayer.log" "$dir/xvfb.log" >&2
  stop
  exit 1
}

stop() {
  [[ -f "$dir/pids" ]] || return 0
  local pids pid
  mapfile -t pids <"$dir/pids"
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  # Gone before the next server looks for a free display.
  for _ in $(seq 50); do
    local alive=0
    for pid in "${pids[@]}"; do
      kill -0 "$pid" 2>/dev/null && alive=1
    done
    [[ $alive == 0 ]] && break
    sleep 0.1
  done
  rm -f "$dir/pids"
}

case $cmd in
  start) start ;;
  stop) stop ;;
  *) echo "usage: x_session.sh start|stop DIR" >&2; exit 2 ;;
esac
