#!/usr/bin/env bash
# The whole RADIUS server under load, run by hand (not by CI): a private MariaDB with the demo
# data, N dial-up logins user<N>/pass<N> (no session limit, ample money) and N IP-group logins
# ip<N> on the same accounts, the NAS 127.0.0.1 with a secret of the run; a Release obx5_core
# with lumo_radius, and obx5_radius (its console trace to /dev/null) logged in to it. Then
# bench/radius_load runs PAP, CHAP and accounting (per session a Start, 8 Interim-Updates and a
# Stop, for the IP-group logins: nothing charged) in a closed loop, --sockets x --inflight, for
# --seconds after a second of warm-up, and PAP in an open loop at --rate; once with the
# server's debug stream on a file, once on /dev/null.
#
#   scripts/bench-radius.sh [--logins 10000] [--threads 8] [--sockets 8] [--inflight 32]
#                           [--seconds 10] [--rate 25000] [--debug file,null]
#                           [--build-dir DIR] [--run-dir DIR]
#
# --build-dir: an existing or new Release build folder instead of build/release (cmake
# --preset release). --threads: radius_threads of obx5_radius. The run folder (default
# build/bench-radius/<time>/) keeps the configurations, the logs (the debug stream's end) and
# results.txt; stdout gets radius_load's lines and a summary with the threads' CPU seconds.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

logins=10000
threads=8
sockets=8
inflight=32
seconds=10
rate=25000
debug_list=file,null
build_dir=
run_root=$OBX5_ROOT/build/bench-radius

readonly ID_ACCOUNT=100000      # account and user ids: ID_ACCOUNT + i
readonly ID_DIALUP=2000000      # dial-up link ids: ID_DIALUP + i
readonly ID_IPLINK=3000000      # IP-traffic link and downloaded ids: ID_IPLINK + i
readonly ID_GROUP=4000000       # address group ids: ID_GROUP + i
readonly IP_BASE=10.2.0.0       # IP-group login i owns IP_BASE + i - 1; the demo owns 10.0.0.0/24
readonly BALANCE=1000000000     # no login runs out of money during a run
readonly SERVICE_DIALUP=40      # 1.0 an hour at any time, no pool, no session limit
readonly SERVICE_IP=11          # the demo's IP-traffic service
readonly PERIOD=5               # the demo's long custom period
readonly START_DEADLINE=180
readonly READY_DEADLINE=300

usage() {
  sed -n '11,13p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case $1 in
    --logins) logins=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --sockets) sockets=$2; shift 2 ;;
    --inflight) inflight=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --debug) debug_list=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --run-dir) run_root=$2; shift 2 ;;
    *) usage ;;
  esac
done
for v in "$logins" "$threads" "$sockets" "$inflight" "$seconds" "$rate"; do
  [[ $v =~ ^[1-9][0-9]*$ ]] || { echo "bench-radius.sh: '$v' is no whole number above 0" >&2; exit 2; }
done
IFS=, read -r -a debug_modes <<<"$debug_list"
for d in "${debug_modes[@]}"; do
  [[ $d =~ ^(file|null)$ ]] || { echo "bench-radius.sh: --debug takes file and null, not '$d'" >&2; exit 2; }
done

install_packages
build_release "$build_dir" --target obx5_core lumo_radius obx5_radius radius_load
core_bin=$build_dir/core/engine/obx5_core
module=$build_dir/core/engine/lumo_radius.so
radius_bin=$build_dir/radius_server/obx5_radius
load_bin=$build_dir/bench/radius_load

mkdir -p "$run_root"
run_root=$(cd "$run_root" && pwd)
run_dir=$run_root/$(date +%Y%m%d-%H%M%S)
mkdir -p "$run_dir"
db_dir=$run_root/mariadb
mariadb_sh=$OBX5_ROOT/tests/db/mariadb.sh
clk_tck=$(getconf CLK_TCK)

core_pid=
radius_pid=
# SIGTERM, then the wait; the core ends in order on it, the server too.
stop_pid() {
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop_pid "$radius_pid"
  stop_pid "$core_pid"
  bash "$mariadb_sh" stop "$db_dir" >/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_mariadb "$db_dir"

free_port() {  # tcp|udp
  /usr/bin/python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])' "$1"
}

# Made for this run, 0600 in the run folder: the server's core login and the NAS secret.
umask 077
radius_password=$(openssl rand -hex 16)
nas_secret=$(openssl rand -hex 12)
umask 022

# A fresh database obx5: the schema, the demo, the logins. The sequence engine's seq_1_to_N
# gives the rows.
make_database() {
  local n=$1
  make_demo_database
  root_sql obx5 <<SQL
UPDATE system_accounts SET password = '$radius_password' WHERE login = 'radius_demo';
UPDATE radius_nas SET auth_secret = '$nas_secret', acct_secret = '$nas_secret' WHERE name = '127.0.0.1';
INSERT INTO services_data (id, service_type, service_name) VALUES ($SERVICE_DIALUP, 5, 'Bench dial-up');
INSERT INTO periodic_services_data (id, cost, discount_method, radius_sessions_limit)
  VALUES ($SERVICE_DIALUP, 0, 1, 0);
INSERT INTO dialup_services_data (id, dialup_cost_info_id, pool_name, max_timeout) VALUES ($SERVICE_DIALUP, 40, '', 0);
INSERT INTO dialup_cost_info (dialup_cost_info_id, timerange_id, cost) VALUES (40, 0, 1.0);
SET @base = INET_ATON('$IP_BASE');
INSERT INTO accounts (id, balance, account_name, credit, is_deleted, is_dealer, flags, discount_period_id,
  dealer_account_id, vat_rate, sale_tax_rate, int_status)
  SELECT $ID_ACCOUNT + seq, $BALANCE, CONCAT('bench', seq), 0, 0, 0, 3, $PERIOD, 0, 0, 0, 1 FROM seq_1_to_$n;
INSERT INTO users (id, login, is_deleted, basic_account, discount_period_id, is_blocked, full_name)
  SELECT $ID_ACCOUNT + seq, CONCAT('bench', seq), 0, $ID_ACCOUNT + seq, $PERIOD, 0, CONCAT('Bench ', seq)
  FROM seq_1_to_$n;
INSERT INTO users_accounts (uid, account_id, is_deleted) SELECT $ID_ACCOUNT + seq, $ID_ACCOUNT + seq, 0 FROM seq_1_to_$n;
INSERT INTO service_links (id, user_id, account_id, service_id)
  SELECT $ID_DIALUP + seq, $ID_ACCOUNT + seq, $ID_ACCOUNT + seq, $SERVICE_DIALUP FROM seq_1_to_$n;
INSERT INTO periodic_service_links (id, discount_period_id, start_date)
  SELECT $ID_DIALUP + seq, $PERIOD, 1704067200 FROM seq_1_to_$n;
INSERT INTO dialup_service_links (id, login, password)
  SELECT $ID_DIALUP + seq, CONCAT('user', seq), CONCAT('pass', seq) FROM seq_1_to_$n;
INSERT INTO service_links (id, user_id, account_id, service_id)
  SELECT $ID_IPLINK + seq, $ID_ACCOUNT + seq, $ID_ACCOUNT + seq, $SERVICE_IP FROM seq_1_to_$n;
INSERT INTO periodic_service_links (id, discount_period_id, start_date)
  SELECT $ID_IPLINK + seq, $PERIOD, 1704067200 FROM seq_1_to_$n;
INSERT INTO iptraffic_service_links (id, ip_group_id, downloaded_id)
  SELECT $ID_IPLINK + seq, $ID_GROUP + seq, $ID_IPLINK + seq FROM seq_1_to_$n;
INSERT INTO ip_groups (ip_group_id, ip, mask, uname, upass)
  SELECT $ID_GROUP + seq, @base + seq - 1, 4294967295, CONCAT('ip', seq), CONCAT('ipass', seq) FROM seq_1_to_$n;
SQL
}

# "comm seconds" for every thread of $1 (utime + stime), the busiest first.
thread_seconds() {
  local t stat rest f comm
  for t in /proc/"$1"/task/*; do
    stat=$(<"$t/stat") 2>/dev/null || continue
    comm=$(<"$t/comm") 2>/dev/null || comm="?"
    rest=${stat##*) }
    read -r -a f <<<"$rest"
    awk -v c="${comm// /_}" -v u="${f[11]}" -v s="${f[12]}" -v hz="$clk_tck" 'BEGIN { printf "%s %.2f\n", c, (u + s) / hz }'
  done | sort -k2 -g -r | awk '{ printf "%s%s=%s", sep, $1, $2; sep = " " }'
}

start_core() {
  local dir=$1 lumo_port=$2
  {
    echo "# obx5_core for bench-radius.sh"
    core_config_base "$dir"
    cat <<CFG
lumo_bind_host = 127.0.0.1
lumo_bind_port = $lumo_port
lumo_lib_file = $module
nfbuffer_host = 127.0.0.1
nfbuffer_port = $(free_port udp)
CFG
  } >"$dir/obx5.cfg"
  chmod 600 "$dir/obx5.cfg"
  OBX5_REGISTRY_FILE=$dir/no-registry NOTIFY_SOCKET="" "$core_bin" -c "$dir/obx5.cfg" </dev/null \
    >"$dir/core.stdout" 2>"$dir/core.stderr" &
  core_pid=$!
  local deadline=$((SECONDS + START_DEADLINE))
  until grep -qF "Ready to accept connections on 127.0.0.1:$lumo_port" "$dir/obx5_main.log" "$dir/core.stderr" \
    "$dir/obx5_debug.log" 2>/dev/null; do
    if ! kill -0 "$core_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
      echo "obx5_core did not come up; its critical log and standard error:" >&2
      tail -n 20 "$dir/obx5_critical.log" "$dir/core.stderr" >&2 2>/dev/null || true
      return 1
    fi
    sleep 0.1
  done
}

start_radius() {
  local dir=$1 lumo_port=$2 debug=$3
  local debug_file=/dev/null
  [ "$debug" = file ] && debug_file=$dir/radius_debug.log
  (
    umask 077
    cat >"$dir/radius5.cfg" <<CFG
# obx5_radius for bench-radius.sh. It holds the server's core password: 0600.
core_host = 127.0.0.1
core_port = $lumo_port
radius_login = radius_demo
radius_password = $radius_password
radius_ssl_type = none
radius_auth_host = 127.0.0.1
radius_auth_port = $auth_port
radius_acct_host = 127.0.0.1
radius_acct_port = $acct_port
radius_threads = $threads
log_level = 3
log_file_main = $dir/radius_main.log
log_file_critical = $dir/radius_critical.log
log_file_debug = $debug_file
CFG
  )
  OBX5_REGISTRY_FILE=$dir/no-registry "$radius_bin" -c "$dir/radius5.cfg" </dev/null >/dev/null \
    2>"$dir/radius.stderr" &
  radius_pid=$!
  # Ready once the last dial-up login of the push is let in (the IP groups come before them).
  local deadline=$((SECONDS + READY_DEADLINE)) line
  while :; do
    if ! kill -0 "$radius_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
      echo "obx5_radius did not get the logins; its logs:" >&2
      tail -n 20 "$dir/radius_critical.log" "$dir/radius_main.log" "$dir/radius.stderr" >&2 2>/dev/null || true
      return 1
    fi
    line=$("$load_bin" --mode pap --port "$auth_port" --secret "$nas_secret" --users 1 --first "$logins" \
      --sockets 1 --inflight 1 --seconds 0.2 --warmup 0 --timeout-ms 200 2>/dev/null || true)
    [[ $line == *" bad=0"* && $line != *"requests_per_s=0 "* ]] && break
    sleep 0.5
  done
}

# One radius_load run; its line on stdout and in results.txt, with the server's threads.
load_run() {
  local label=$1 mode=$2 port=$3 prefix=$4 pprefix=$5
  shift 5
  local line
  line=$("$load_bin" --mode "$mode" --port "$port" --secret "$nas_secret" --users "$logins" --user-prefix "$prefix" \
    --password-prefix "$pprefix" --sockets "$sockets" --inflight "$inflight" --seconds "$seconds" --warmup 1 "$@")
  echo "$label: $line" | tee -a "$results"
  echo "  obx5_radius threads (CPU s since start): $(thread_seconds "$radius_pid")" >>"$results"
  echo "  obx5_core threads (CPU s since start): $(thread_seconds "$core_pid")" >>"$results"
  summary+=("$label $line")
}

results=$run_dir/results.txt
summary=()
echo "Runs in $run_dir (build $build_dir)" >&2
t0=$SECONDS
make_database "$logins"
echo "Database with $logins dial-up and $logins IP-group logins made in $((SECONDS - t0)) s" >&2

for debug in "${debug_modes[@]}"; do
  dir=$run_dir/debug-$debug
  mkdir -p "$dir"
  lumo_port=$(free_port tcp)
  auth_port=$(free_port udp)
  # Two free ports, not one twice: with SO_REUSEPORT both endpoints would share it.
  acct_port=$(free_port udp)
  while [ "$acct_port" = "$auth_port" ]; do acct_port=$(free_port udp); done
  start_core "$dir" "$lumo_port" || exit 1
  t0=$SECONDS
  start_radius "$dir" "$lumo_port" "$debug" || exit 1
  echo "obx5_radius ready ($threads threads an endpoint, debug stream on $debug) in $((SECONDS - t0)) s" >&2
  echo "debug stream on $debug, radius_threads $threads, $sockets sockets x $inflight in flight:" >>"$results"
  load_run "debug=$debug closed" pap "$auth_port" user pass
  load_run "debug=$debug closed" chap "$auth_port" user pass
  # The IP-group logins, each with its address: sessions on them charge nothing.
  load_run "debug=$debug closed" acct "$acct_port" ip ipass --framed-base "$IP_BASE" --first 1
  load_run "debug=$debug open $rate/s" pap "$auth_port" user pass --rate "$rate"
  stop_pid "$radius_pid"
  radius_pid=
  stop_pid "$core_pid"
  core_pid=
  # The debug streams grow by ~10 lines a request: their end is kept.
  for f in "$dir"/radius_debug.log "$dir"/obx5_debug.log; do
    [ -f "$f" ] || continue
    tail -n 2000 "$f" >"${f%.log}.tail.log"
    rm -f "$f"
  done
done

echo
echo "obx5_radius with $threads threads an endpoint, radius_load with $sockets sockets x $inflight in flight," \
  "$seconds s after 1 s of warm-up (run folder $run_dir):"
printf '  %s\n' "${summary[@]}"
