#!/usr/bin/env bash
# A private MariaDB server for the tests and for scripts/run-core.sh; never the system one.
#
#   mariadb.sh start DIR   start (or reuse) the server whose files live in DIR, write DIR/env
#   mariadb.sh stop DIR    stop it; fine when it is not running
#
# DIR/data is the datadir and is kept between runs. DIR/env holds what clients need:
# OBX5_DB_SOCKET, OBX5_DB_PORT, OBX5_DB_USER, OBX5_DB_PASSWORD, OBX5_DB_ROOT_SOCKET.
# root logs in over the socket without a password; the application user obx5 has a
# password, generated once and kept in DIR/password, and ALL on *.* so that tests can
# create databases of their own.
set -euo pipefail

readonly APP_USER=obx5
readonly START_DEADLINE=30
readonly STOP_DEADLINE=60

die() {
  echo "mariadb.sh: $*" >&2
  exit 1
}

usage() {
  echo "usage: mariadb.sh start|stop DIR" >&2
  exit 2
}

[ $# -eq 2 ] || usage
cmd=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)
datadir=$dir/data
pid_file=$dir/mysqld.pid
err_log=$dir/mysqld.err
env_file=$dir/env
pw_file=$dir/password

# sun_path holds 108 bytes with the terminating NUL; a deep build tree gets a short socket
# under /tmp named after DIR, so every start for the same DIR finds the same path.
socket=$dir/mysqld.sock
if [ ${#socket} -ge 100 ]; then
  socket=/tmp/obx5-mariadb-$(printf '%s' "$dir" | md5sum | cut -c1-16).sock
fi

client() { mariadb --no-defaults --socket="$socket" --user=root "$@"; }

# True when pid $1 is a live mariadbd (not a zombie) started with our datadir.
ours() {
  local comm args state
  [ -r "/proc/$1/comm" ] && read -r comm 2>/dev/null <"/proc/$1/comm" || return 1
  [ "$comm" = mariadbd ] || return 1
  args=$(tr '\0' '\n' 2>/dev/null <"/proc/$1/cmdline") || return 1
  grep -qxF -- "--datadir=$datadir" <<<"$args" || return 1
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null || true)
  # A zombie has ended already; its parent just has not reaped it.
  [ -n "$state" ] && [ "$state" != Z ]
}

# The pid of our server when one is alive, else nothing. The pid file may be stale (naming
# an unrelated process by now), missing (removed by hand) or not written yet (a server still
# starting): then the process list is searched for a mariadbd with our datadir.
server_pid() {
  local pid p
  pid=$(pidfile_pid)
  if [ -n "$pid" ] && ours "$pid"; then
    echo "$pid"
    return 0
  fi
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    if ours "$pid"; then
      echo "$pid"
      return 0
    fi
  done
}

alive() {
  local state
  [ -d "/proc/$1" ] || return 1
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null || true)
  [ -n "$state" ] && [ "$state" != Z ]
}

free_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

show_log() {
  if [ -f "$err_log" ]; then
    echo "---- $err_log (last 60 lines) ----" >&2
    tail -n 60 "$err_log" >&2
  fi
}

install_datadir() {
  # An interrupted install leaves a datadir without the marker: start it over.
  [ -f "$datadir/.obx5-installed" ] && return 0
  rm -rf "$datadir"
  if ! mariadb-install-db --no-defaults --user=root --auth-root-authentication-method=normal \
    --skip-test-db --datadir="$datadir" >"$dir/install.log" 2>&1; then
    cat "$dir/install.log" >&2
    die "mariadb-install-db failed"
  fi
  touch "$datadir/.obx5-installed"
}

password() {
  if [ ! -s "$pw_file" ]; then
    (umask 077 && od -An -tx1 -N12 /dev/urandom | tr -d ' \n' >"$pw_file.tmp")
    mv "$pw_file.tmp" "$pw_file"
  fi
  cat "$pw_file"
}

# Starts mariadbd on a fresh free port; returns 1 when it ended before answering (for
# instance when another process took the port in between), dies on a timeout.
launch() {
  local port=$1 pid deadline
  rm -f "$pid_file"
  # A session of its own: a Ctrl-C meant for the core never reaches the server.
  setsid -w mariadbd --no-defaults \
    --datadir="$datadir" --socket="$socket" --pid-file="$pid_file" --log-error="$err_log" \
    --bind-address=127.0.0.1 --port="$port" --user=root --skip-name-resolve \
    --innodb-flush-log-at-trx-commit=2 --max-connections=500 \
    </dev/null >>"$dir/mysqld.out" 2>&1 &
  pid=$!
  deadline=$((SECONDS + START_DEADLINE))
  # Up means: it answers on the socket and has written its pid file (after its start-up),
  # so the answer comes from this server. setsid runs mariadbd itself or, when it had to
  # fork, waits for it as its parent.
  until [ "$(pidfile_pid)" = "$pid" ] || [ "$(ppid_of_pidfile)" = "$pid" ]; do
    wait_step "$pid" "$deadline" || return 1
  done
  until mariadb-admin --no-defaults --socket="$socket" --user=root ping >/dev/null 2>&1; do
    wait_step "$pid" "$deadline" || return 1
  done
}

pidfile_pid() {
  if [ -f "$pid_file" ]; then tr -dc '0-9' <"$pid_file" || true; fi
}

ppid_of_pidfile() {
  local p
  p=$(pidfile_pid)
  if [ -n "$p" ]; then awk '{print $4}' "/proc/$p/stat" 2>/dev/null || true; fi
}

# One poll of the start-up: 1 when the server has ended, dies at the deadline.
wait_step() {
  alive "$1" || return 1
  if [ $SECONDS -ge "$2" ]; then
    kill "$1" 2>/dev/null || true
    show_log
    die "server in $dir did not answer within ${START_DEADLINE}s"
  fi
  sleep 0.1
}

create_user() {
  local pw=$1 host sql=""
  for host in localhost 127.0.0.1; do
    sql+="CREATE USER IF NOT EXISTS '$APP_USER'@'$host' IDENTIFIED BY '$pw';"
    sql+="ALTER USER '$APP_USER'@'$host' IDENTIFIED BY '$pw';"
    sql+="GRANT ALL ON *.* TO '$APP_USER'@'$host';"
  done
  client -e "$sql" || die "cannot create the user $APP_USER"
}

write_env() {
  local port pw=$1
  port=$(client -N -B -e 'SELECT @@port') || die "cannot ask the server for its port"
  (umask 077 && : >"$env_file.tmp")
  cat >"$env_file.tmp" <<ENV
OBX5_DB_SOCKET=$socket
OBX5_DB_PORT=$port
OBX5_DB_USER=$APP_USER
OBX5_DB_PASSWORD=$pw
OBX5_DB_ROOT_SOCKET=$socket
ENV
  mv "$env_file.tmp" "$env_file"
}

start() {
  local pw attempt seen pid deadline
  pw=$(password)
  pid=$(server_pid)
  if [ -n "$pid" ]; then
    # Already running, perhaps still starting: give it the same time to answer.
    deadline=$((SECONDS + START_DEADLINE))
    until mariadb-admin --no-defaults --socket="$socket" --user=root ping >/dev/null 2>&1; do
      wait_step "$pid" "$deadline" || die "server $pid in $dir ended during start-up"
    done
  else
    install_datadir
    for attempt in 1 2 3; do
      seen=$( [ -f "$err_log" ] && wc -l <"$err_log" || echo 0)
      if launch "$(free_port)"; then
        break
      fi
      # Only a port lost to another process is worth another try.
      if [ $attempt -eq 3 ] || ! tail -n +$((seen + 1)) "$err_log" 2>/dev/null | grep -q -i 'bind on tcp/ip port'; then
        show_log
        die "server in $dir ended during start-up"
      fi
    done
  fi
  create_user "$pw"
  write_env "$pw"
  echo "MariaDB running in $dir (socket $socket, pid $(server_pid))"
}

stop() {
  local pid deadline
  pid=$(server_pid)
  if [ -z "$pid" ]; then
    rm -f "$pid_file"
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  deadline=$((SECONDS + STOP_DEADLINE))
  while alive "$pid"; do
    if [ $SECONDS -ge $deadline ]; then
      echo "mariadb.sh: server $pid did not stop within ${STOP_DEADLINE}s; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
    sleep 0.1
  done
  rm -f "$pid_file"
  echo "MariaDB in $dir stopped"
}

case $cmd in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
