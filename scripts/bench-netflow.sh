#!/usr/bin/env bash
# The whole core under NetFlow load, run by hand (not by CI), the measure of record: a private
# MariaDB with the demo data and N generated IP-traffic subscribers, then for each rate, --runs
# times: the stream of bench/netflow_gen for --seconds into the bare receiver bench/netflow_sink
# (the ceiling of what the machine takes), then the same stream into a Release obx5_core per
# barrier, drained, stopped with SIGTERM and counted.
#
#   scripts/bench-netflow.sh [--subscribers 10000,100000] [--rates 1000000,2000000,3000000]
#                            [--seconds 30] [--runs 3] [--barrier 5,0.5|none] [--quick]
#                            [--build-dir DIR] [--run-dir DIR] [--raw-dir DIR] [--drain-timeout S]
#
# --barrier: aggregation_todisc_barrier values. 5 is the demo's. 0.5, the default's second, is
# low enough that every subscriber is charged inside the stream even at 100000 subscribers: a
# flow carries 64 KB on average at 1.0 a megabyte, so eight flows pass it, and at 100000
# subscribers a stream of 1 M records/s brings each some 10 flows a second. none sets a barrier
# no aggregate reaches, so everything is charged by the flush at the stop. The "in stream"
# column counts the subscribers charged before the stop. --quick: a short look (10000
# subscribers, two rates, 5 s, one run). --build-dir: an existing or new Release build folder
# instead of build/release (cmake --preset release). --raw-dir: where the raw store's files go
# during a run (/tmp; /dev/shm takes the disk out of the measure, and a run at 3 M records/s
# writes some 200 MB a second).
#
# Per run it prints records sent, received by the core and classified (from its stop lines),
# stored (rows of the raw store), lost (sent - stored), the kernel's drops on the core's socket,
# the bytes charged (downloaded counters and IP-traffic charge rows, as a share of the bytes
# sent), the subscribers charged inside the stream, processed records/s, the queue high-water,
# the drain lag, start and stop times, peak RSS, the ratio to the bare receiver of the same run
# and CPU seconds per thread. Then per rate the medians of the runs and the loss-free rate: the
# highest rate at which no run lost a record. A table on stdout, results.csv and summary.txt
# in the run folder (build/bench-netflow/<time>/ by default), with the core's logs of each run.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/subscribers.sh"

subscribers_list=10000,100000
rates_list=1000000,1500000,2000000,3000000
seconds=30
runs=3
barriers_list=5,0.5
build_dir=
run_root=$OBX5_ROOT/build/bench-netflow
raw_base=/tmp
drain_timeout=60

readonly NO_BARRIER=1000000000000 # an aggregate cost never reached
readonly START_DEADLINE=180
readonly STOP_DEADLINE=300
readonly STABLE_S=1.5             # no new stored row for this long, socket read empty: drained
readonly POLL_S=0.25

usage() {
  sed -n '8,10p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case $1 in
    --subscribers) subscribers_list=$2; shift 2 ;;
    --rates) rates_list=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --barrier) barriers_list=$2; shift 2 ;;
    --quick) subscribers_list=10000; rates_list=500000,1500000; seconds=5; runs=1; shift ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --run-dir) run_root=$2; shift 2 ;;
    --raw-dir) raw_base=$2; shift 2 ;;
    --drain-timeout) drain_timeout=$2; shift 2 ;;
    *) usage ;;
  esac
done
IFS=, read -r -a subscriber_counts <<<"$subscribers_list"
IFS=, read -r -a rates <<<"$rates_list"
IFS=, read -r -a barriers <<<"$barriers_list"
for v in "${subscriber_counts[@]}" "${rates[@]}" "$seconds" "$runs" "$drain_timeout"; do
  [[ $v =~ ^[1-9][0-9]*$ ]] || { echo "bench-netflow.sh: '$v' is no whole number above 0" >&2; exit 2; }
done
for b in "${barriers[@]}"; do
  [[ $b =~ ^([0-9]+(\.[0-9]+)?|none)$ ]] ||
    { echo "bench-netflow.sh: barrier '$b' is no number nor 'none'" >&2; exit 2; }
done
mapfile -t rates < <(printf '%s\n' "${rates[@]}" | sort -n -u)

install_packages
build_release "$build_dir" --target obx5_core netflow_gen netflow_sink
core_bin=$build_dir/core/engine/obx5_core
gen_bin=$build_dir/bench/netflow_gen
sink_bin=$build_dir/bench/netflow_sink

mkdir -p "$run_root"
run_root=$(cd "$run_root" && pwd)
run_dir=$run_root/$(date +%Y%m%d-%H%M%S)
mkdir -p "$run_dir"
db_dir=$run_root/mariadb
raw_tmp=$(mktemp -d "$raw_base/obx5-bench-raw.XXXXXX")
mariadb_sh=$OBX5_ROOT/tests/db/mariadb.sh
clk_tck=$(getconf CLK_TCK)

core_pid=
sink_pid=
gen_pid=
cleanup() {
  local p
  for p in "$gen_pid" "$sink_pid"; do
    [ -n "$p" ] && kill "$p" 2>/dev/null || true
  done
  if [ -n "$core_pid" ] && kill -0 "$core_pid" 2>/dev/null; then
    kill -TERM "$core_pid" 2>/dev/null || true
    wait "$core_pid" 2>/dev/null || true
  fi
  bash "$mariadb_sh" stop "$db_dir" >/dev/null || true
  rm -rf "$raw_tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_mariadb "$db_dir"
db_value() { root_sql -N -B obx5 -e "$1"; }

now() { date +%s.%N; }
# awk does the arithmetic: calc 'expression' [-v name=value ...]. Fractions keep six digits
# (awk's default would round a clock reading to whole thousands of seconds).
calc() {
  local expr=$1
  shift
  awk -v CONVFMT=%.6f "$@" "BEGIN { printf \"%s\", ($expr) }" </dev/null
}

# netflow_gen's stream at rate $2 to port $1 for the run's subscribers ($3) and seconds.
send_stream() {
  "$gen_bin" --port "$1" --rate "$2" --seconds "$seconds" --subscribers "$3" --base "$SUB_BASE"
}

free_udp_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# "rx_queue drops" of the UDP socket bound to 127.0.0.1:$1, nothing when there is none.
udp_state() {
  local local_addr queues drops
  local_addr=$(printf '0100007F:%04X' "$1")
  read -r queues drops < <(awk -v a="$local_addr" '$2 == a { print $5, $13 }' /proc/net/udp) || return 0
  echo "$((16#${queues#*:})) $drops"
}

# Stored rows of every raw store file in $1; "fast" reads the last rowid (rows are only
# appended) and each rotated file once, for polling a live store without loading the machine
# with a reader per file every poll. The sum goes into the variable named by $3.
declare -A rotated_rows
raw_rows() {
  local dir=$1 mode=${2:-} total=0 f n q="SELECT COUNT(*) FROM iptraffic_raw"
  [ "$mode" = fast ] && q="SELECT IFNULL(MAX(rowid), 0) FROM iptraffic_raw"
  for f in "$dir"/*.dbs; do
    [ -f "$f" ] || continue
    if [ "$mode" = fast ] && [ "${f##*/}" != iptraffic_raw.dbs ] && [ -n "${rotated_rows[$f]:-}" ]; then
      n=${rotated_rows[$f]}
    else
      n=$(sqlite3 -readonly "$f" "$q" 2>/dev/null) || n=0
      [ "$mode" = fast ] && [ "${f##*/}" != iptraffic_raw.dbs ] && rotated_rows[$f]=${n:-0}
    fi
    total=$((total + ${n:-0}))
  done
  printf -v "$3" '%s' "$total"
}

# "tid comm nice seconds" for every thread of $1, then peak RSS in kB as "hwm KB".
sample_threads() {
  local pid=$1 t stat rest f comm
  for t in /proc/"$pid"/task/*; do
    stat=$(<"$t/stat") 2>/dev/null || continue
    comm=$(<"$t/comm") 2>/dev/null || comm=?
    rest=${stat##*) }
    read -r -a f <<<"$rest"
    # Fields from the state on: utime is the 12th, stime the 13th, nice the 17th.
    echo "${t##*/} ${comm// /_} ${f[16]} $(calc "(u + s) / hz" -v u="${f[11]}" -v s="${f[12]}" -v hz="$clk_tck")"
  done
  awk '/^VmHWM:/ { print "hwm", $2 }' "/proc/$pid/status"
}

# The same stream into the bare receiver: bare_pct gets the percentage of the records sent
# that it received.
bare_pct=n/a
bare_run() {
  local n=$1 rate=$2 out=$3 port deadline got sent
  bare_pct=n/a
  port=$(free_udp_port)
  "$sink_bin" --port "$port" --idle 2 --seconds $((seconds + 60)) >"$out.sink" 2>&1 &
  sink_pid=$!
  deadline=$((SECONDS + 10))
  until grep -q '^listening' "$out.sink" 2>/dev/null; do
    if ! kill -0 "$sink_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
      echo "netflow_sink did not start: $(cat "$out.sink")" >&2
      return 0
    fi
    sleep 0.05
  done
  send_stream "$port" "$rate" "$n" >"$out.gen" 2>&1 || echo "netflow_gen failed: $(cat "$out.gen")" >&2
  wait "$sink_pid" || true
  sink_pid=
  got=$(sed -nE 's/^received records=([0-9]+).*/\1/p' "$out.sink" | tail -n1)
  sent=$(sed -nE 's/^sent records=([0-9]+).*/\1/p' "$out.gen" | tail -n1)
  [ -n "$got" ] && [ "${sent:-0}" -gt 0 ] &&
    bare_pct=$(calc "sprintf(\"%.2f\", 100 * g / s)" -v g="$got" -v s="$sent")
  echo "  bare receiver, $rate records/s: received $got of ${sent:-?} records" >&2
}
csv=$run_dir/results.csv
columns=(subscribers barrier rate run sent lost slipped received queue_dropped classified stored sock_drops lost_net lost_queue
  bytes_sent charged_counters charged_rows charges charged_in_stream charged_counters_pct charged_rows_pct processed_per_s
  queue_high_water drain_lag_s start_s stop_s peak_rss_mb errors bare_pct core_bare clean threads)
(IFS=,; echo "${columns[*]}") >"$csv"
table=$run_dir/table.tsv
heads=(subs barrier rate run sent lost "slip dg" recv classif stored sockdrop "lost s-r" "lost r-c" "chg dl%" "chg tx%"
  charges "in stream" proc/s "q hw" "lag s" "start s" "stop s" "rss MB" errors "bare %" core/bare clean)
(IFS=$'\t'; echo "${heads[*]}") >"$table"
thread_lines=()

# One core run at one rate: a row of the CSV and of the table, its files in core-N-BARRIER-RATE-rRUN/.
core_run() {
  local n=$1 barrier=$2 rate=$3 run=$4
  local tag=$n-$barrier-$rate-r$run dir port raw cfg t_start t_up t_stream t_end t_last t_kill t_gone rows last_rows
  local udp rx drops=0 status hw_kb threads gen_out sent slipped bytes_sent
  dir=$run_dir/core-$tag
  raw=$raw_tmp/$tag
  mkdir -p "$dir" "$raw"
  port=$(free_udp_port)
  cfg=$dir/obx5.cfg
  {
    echo "# obx5_core for bench-netflow.sh"
    core_config_base "$dir"
    cat <<CFG
log_file_verificator = $dir/verificator.sql
nfbuffer_host = 127.0.0.1
nfbuffer_port = $port
nfbuffer_exporter = 127.0.0.1
nfbuffer_rcvbuf = 8388608
CFG
  } >"$cfg"
  local barrier_value=$barrier
  [ "$barrier" = none ] && barrier_value=$NO_BARRIER
  root_sql obx5 -e "DELETE FROM obx5_settings
      WHERE variable IN ('raw_prefix', 'raw_max_files', 'aggregation_todisc_barrier');
    INSERT INTO obx5_settings (variable, value) VALUES ('raw_prefix', '$raw/'), ('raw_max_files', '100000'),
    ('aggregation_todisc_barrier', '$barrier_value')"
  local before_counters before_max_id
  before_counters=$(db_value "SELECT IFNULL(SUM(qnt), 0) FROM downloaded WHERE is_deleted = 0")
  before_max_id=$(db_value "SELECT IFNULL(MAX(id), 0) FROM discount_transactions_iptraffic_all")

  t_start=$(now)
  # No machine settings file, no service manager: the core runs as the script says.
  OBX5_REGISTRY_FILE=$dir/no-registry NOTIFY_SOCKET= "$core_bin" -c "$cfg" </dev/null >"$dir/stdout" 2>"$dir/stderr" &
  core_pid=$!
  local pid=$core_pid deadline=$((SECONDS + START_DEADLINE)) caught
  while :; do
    kill -0 "$core_pid" 2>/dev/null || break
    caught=$(awk '/^SigCgt:/ { print $2 }' "/proc/$core_pid/status" 2>/dev/null)
    # Up: it handles SIGTERM, its socket is bound and the classifier runs.
    if [ -n "$caught" ] && (((0x$caught >> 14) & 1)) &&
      grep -q "Socket attached to 127.0.0.1:$port" "$dir/obx5_main.log" 2>/dev/null &&
      grep -q "NF5 processor thread started" "$dir/obx5_main.log" 2>/dev/null; then
      break
    fi
    [ $SECONDS -lt $deadline ] || break
    sleep 0.1
  done
  if ! kill -0 "$core_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
    echo "core $tag did not come up; its critical log and standard error:" >&2
    tail -n 20 "$dir/obx5_critical.log" "$dir/stderr" >&2 2>/dev/null || true
    kill -KILL "$core_pid" 2>/dev/null || true
    wait "$core_pid" 2>/dev/null || true
    core_pid=
    return 1
  fi
  t_up=$(now)

  # While the stream runs and until the core has drained it, every POLL_S: the rows stored so
  # far and the core's socket, in timeline.txt (seconds into the stream, rows, rx queue, drops).
  # Drained: the stream is over, the socket read empty and no row stored for STABLE_S (the
  # last < 1024 rows wait for the stop's commit).
  t_stream=$(now)
  send_stream "$port" "$rate" "$n" >"$dir/gen.out" 2>&1 &
  gen_pid=$!
  local drained=no drain_deadline= tnow gen_status
  last_rows=-1
  t_last=$t_stream
  while kill -0 "$core_pid" 2>/dev/null; do
    tnow=$(now)
    raw_rows "$raw" fast rows
    udp=$(udp_state "$port")
    rx=${udp%% *}
    [ -n "$udp" ] && drops=${udp##* }
    echo "$(calc "sprintf(\"%.2f\", a - b)" -v a="$tnow" -v b="$t_stream") $rows ${rx:-?} $drops" >>"$dir/timeline.txt"
    if [ "$rows" != "$last_rows" ]; then
      last_rows=$rows
      t_last=$tnow
    fi
    if [ -n "$gen_pid" ] && ! kill -0 "$gen_pid" 2>/dev/null; then
      gen_status=0
      wait "$gen_pid" || gen_status=$?
      gen_pid=
      [ $gen_status = 0 ] || echo "netflow_gen failed: $(cat "$dir/gen.out")" >&2
      drain_deadline=$(calc "t + d" -v t="$tnow" -v d="$drain_timeout")
    fi
    if [ -n "$drain_deadline" ]; then
      if [ "${rx:-0}" = 0 ] && [ "$(calc "a - b >= s" -v a="$tnow" -v b="$t_last" -v s="$STABLE_S")" = 1 ]; then
        drained=yes
        break
      fi
      [ "$(calc "a >= b" -v a="$tnow" -v b="$drain_deadline")" = 1 ] && break
    fi
    sleep "$POLL_S"
  done
  if [ -n "$gen_pid" ]; then
    kill "$gen_pid" 2>/dev/null || true
    wait "$gen_pid" 2>/dev/null || true
    gen_pid=
  fi
  gen_out=$(grep '^sent ' "$dir/gen.out" || true)
  sent=$(sed -nE 's/.* records=([0-9]+).*/\1/p' <<<"$gen_out")
  slipped=$(sed -nE 's/.* slipped=([0-9]+).*/\1/p' <<<"$gen_out")
  bytes_sent=$(sed -nE 's/.* bytes=([0-9]+).*/\1/p' <<<"$gen_out")
  [ -n "$sent" ] || sent=0 slipped=0 bytes_sent=0
  # The stream's end by the sender's own clock; the poll only sees it up to POLL_S later.
  t_end=$(calc "t + d" -v t="$t_stream" -v d="$(sed -nE 's/.* seconds=([0-9.]+).*/\1/p' <<<"$gen_out")")
  if ! kill -0 "$core_pid" 2>/dev/null; then
    echo "core $tag ended during the run; its critical log:" >&2
    tail -n 20 "$dir/obx5_critical.log" "$dir/stderr" >&2 2>/dev/null || true
    wait "$core_pid" 2>/dev/null || true
    core_pid=
    return 1
  fi
  [ $drained = yes ] || echo "core $tag: not drained within ${drain_timeout}s after the stream" >&2

  threads=$(sample_threads "$core_pid")
  # Charged before the stop: the subscribers whose aggregates passed the barrier in the stream.
  local in_stream
  in_stream=$(db_value "SELECT COUNT(DISTINCT slink_id) FROM discount_transactions_iptraffic_all
    WHERE id > $before_max_id")
  hw_kb=$(awk '$1 == "hwm" { print $2 }' <<<"$threads")
  t_kill=$(now)
  kill -TERM "$core_pid"
  local stop_deadline=$((SECONDS + STOP_DEADLINE))
  while kill -0 "$core_pid" 2>/dev/null && [ $SECONDS -lt $stop_deadline ]; do sleep 0.05; done
  if kill -0 "$core_pid" 2>/dev/null; then
    echo "core $tag did not stop within ${STOP_DEADLINE}s; killed" >&2
    kill -KILL "$core_pid" 2>/dev/null || true
  fi
  t_gone=$(now)
  status=0
  wait "$core_pid" || status=$?
  core_pid=
  [ $status = 255 ] || echo "core $tag: stopped with status $status (an orderly stop is 255)" >&2

  # The stop lines of the collector and the classifier; n/a until the core writes them.
  local log=$dir/obx5_main.log received=n/a datagrams=n/a queue_dropped=n/a classified=n/a hw=n/a
  local line
  line=$(grep -oE 'Received [0-9]+ records in [0-9]+ datagrams, [0-9]+ dropped at the queue bound' "$log" |
    tail -n1 || true)
  if [ -n "$line" ]; then read -r _ received _ _ datagrams _ queue_dropped _ <<<"${line//,/}"; fi
  line=$(grep -oE 'Classified [0-9]+ records, queue high-water [0-9]+ records' "$log" | tail -n1 || true)
  if [ -n "$line" ]; then read -r _ classified _ _ _ hw _ <<<"${line//,/}"; fi
  local errors
  errors=$(grep -cE '^(\*EMERG |\*ALERT |\*CRIT  | ERROR ): ' "$log" || true)

  local stored charged_counters charged_rows charges
  raw_rows "$raw" "" stored
  charged_counters=$(($(db_value "SELECT IFNULL(SUM(qnt), 0) FROM downloaded WHERE is_deleted = 0") - before_counters))
  read -r charges charged_rows <<<"$(db_value "SELECT COUNT(*), IFNULL(SUM(bytes), 0)
    FROM discount_transactions_iptraffic_all WHERE id > $before_max_id")"
  rm -rf "$raw"
  # The debug log holds every SQL statement (hundreds of MB a run): its end is kept.
  tail -n 2000 "$dir/obx5_debug.log" >"$dir/obx5_debug.tail.log" 2>/dev/null || true
  rm -f "$dir/obx5_debug.log"

  local lost_net=n/a lost_queue=n/a processed_base=$classified
  [ "$received" != n/a ] && lost_net=$((sent - received))
  [ "$received" != n/a ] && [ "$classified" != n/a ] && lost_queue=$((received - classified))
  [ "$classified" = n/a ] && processed_base=$stored
  local processed pct_c pct_r lag start_s stop_s rss_mb
  processed=$(calc "a > b ? sprintf(\"%.0f\", p / (a - b)) : 0" -v p="$processed_base" -v a="$t_last" -v b="$t_stream")
  pct_c=$(calc "s > 0 ? sprintf(\"%.2f\", 100 * c / s) : \"n/a\"" -v c="$charged_counters" -v s="$bytes_sent")
  pct_r=$(calc "s > 0 ? sprintf(\"%.2f\", 100 * c / s) : \"n/a\"" -v c="$charged_rows" -v s="$bytes_sent")
  # The last stored row after the stream's end; seen at POLL_S and the classifier's batch pause,
  # so a few tenths either way mean none.
  lag=$(calc "sprintf(\"%.1f\", a > b ? a - b : 0)" -v a="$t_last" -v b="$t_end")
  start_s=$(calc "sprintf(\"%.1f\", a - b)" -v a="$t_up" -v b="$t_start")
  stop_s=$(calc "sprintf(\"%.2f\", a - b)" -v a="$t_gone" -v b="$t_kill")
  rss_mb=$(calc "sprintf(\"%.0f\", k / 1024)" -v k="${hw_kb:-0}")

  # Clean: every record sent was taken in, classified and stored, the queue stayed within a
  # second of the stream and the last row was stored within 2 s of its end (a classifier busy
  # charging holds a taken batch off the queue: only the lag shows that backlog).
  local clean=yes
  [ "$stored" = "$sent" ] && [ "$drops" = 0 ] && [ $drained = yes ] || clean=no
  [ "$lost_net" = n/a ] || [ "$lost_net" = 0 ] || clean=no
  [ "$lost_queue" = n/a ] || [ "$lost_queue" = 0 ] || clean=no
  [ "$hw" = n/a ] || [ "$hw" -le "$rate" ] || clean=no
  [ "$(calc "l <= 2" -v l="$lag")" = 1 ] || clean=no
  local lost=$((sent - stored))

  # core/bare: the share of its stream the core classified (stored, while n/a) over the share
  # of the same stream the bare receiver got.
  local bare_rec=$bare_pct ratio=n/a
  [ "$bare_rec" != n/a ] && [ "$sent" -gt 0 ] &&
    ratio=$(calc "b > 0 ? sprintf(\"%.3f\", 100 * p / s / b) : \"n/a\"" \
      -v p="$processed_base" -v s="$sent" -v b="$bare_rec")
  local thread_text
  # comm/tid, marked (main) for the process's first thread and (nice N) where it runs at another
  # priority; threads under 0.01 s are left out.
  thread_text=$(awk -v pid="$pid" '$4 >= 0.01 {
      mark = $1 == pid ? "(main)" : $3 != 0 ? "(nice " $3 ")" : ""
      printf "%s%s/%s%s=%.2f", sep, $2, $1, mark, $4; sep = " " }' \
    <<<"$(grep -v '^hwm' <<<"$threads" | sort -k4 -g -r)")
  thread_lines+=("$n subs, barrier $barrier, $rate/s, run $run: $thread_text")

  local row=("$n" "$barrier" "$rate" "$run" "$sent" "$lost" "$slipped" "$received" "$queue_dropped" "$classified"
    "$stored" "$drops" "$lost_net" "$lost_queue" "$bytes_sent" "$charged_counters" "$charged_rows" "$charges"
    "$in_stream" "$pct_c" "$pct_r"
    "$processed" "$hw" "$lag" "$start_s" "$stop_s" "$rss_mb" "$errors" "$bare_rec" "$ratio" "$clean" "\"$thread_text\"")
  (IFS=,; echo "${row[*]}") >>"$csv"
  local shown=("$n" "$barrier" "$rate" "$run" "$sent" "$lost" "$slipped" "$received" "$classified" "$stored" "$drops"
    "$lost_net" "$lost_queue" "$pct_c" "$pct_r" "$charges" "$in_stream" "$processed" "$hw" "$lag" "$start_s" "$stop_s" "$rss_mb" "$errors"
    "$bare_rec" "$ratio" "$clean")
  (IFS=$'\t'; echo "${shown[*]}") >>"$table"
  echo "  $n subscribers, barrier $barrier, $rate records/s, run $run: sent $sent, received $received," \
    "classified $classified, stored $stored, lost $lost, clean $clean" >&2
}

echo "Runs in $run_dir (core $core_bin)" >&2
for n in "${subscriber_counts[@]}"; do
  echo "Database with $n subscribers" >&2
  t0=$SECONDS
  make_subscriber_database "$n"
  echo "  made in $((SECONDS - t0)) s" >&2
  for rate in "${rates[@]}"; do
    for ((run = 1; run <= runs; ++run)); do
      # The bare receiver takes the same stream in each run, next to the core's runs on the
      # machine as busy as it is then.
      bare_run "$n" "$rate" "$run_dir/bare-$n-$rate-r$run"
      for barrier in "${barriers[@]}"; do
        core_run "$n" "$barrier" "$rate" "$run" ||
          echo "  run $n/$barrier/$rate/$run failed; see $run_dir/core-$n-$barrier-$rate-r$run" >&2
      done
    done
  done
done

echo
echo "NetFlow through obx5_core: $seconds s per rate, records of 30 per datagram (run folder $run_dir)"
column -t -s $'\t' "$table"
echo
echo "CPU seconds per thread (comm/tid; the collector's receiver runs at nice -5), sampled before the stop:"
printf '  %s\n' "${thread_lines[@]}"
echo
# Per rate the medians of the runs, and the loss-free rate: the highest at which every run lost
# nothing (sent - stored 0, drained); a run that failed counts as lost.
/usr/bin/python3 - "$csv" "$runs" "${subscriber_counts[@]}" >"$run_dir/summary.txt" <<'PY'
import csv, statistics, sys
path, runs, subs = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
rows = list(csv.DictReader(open(path)))
def med(vals):
    nums = []
    for v in vals:
        try: nums.append(float(v))
        except ValueError: pass
    if not nums: return "n/a"
    m = statistics.median(nums)
    return "%d" % m if m == int(m) else "%.3g" % m
groups = {}
for r in rows: groups.setdefault((r["subscribers"], r["barrier"], int(r["rate"])), []).append(r)
print("Medians of %d runs per rate (lost = sent - stored; clean also asks the queue and the drain lag):" % runs)
fields = [("lost", "lost"), ("queue_high_water", "q hw"), ("processed_per_s", "proc/s"), ("charged_in_stream", "in stream"),
          ("stop_s", "stop s"), ("peak_rss_mb", "rss MB"), ("core_bare", "core/bare")]
print("  %-8s %-8s %-9s %-5s %s" % ("subs", "barrier", "rate", "runs", "  ".join(h for _, h in fields)) + "  lost per run")
best = {}
for (n, b, rate), rs in sorted(groups.items(), key=lambda kv: (int(kv[0][0]), kv[0][1], kv[0][2])):
    losses = [r["lost"] for r in rs]
    meds = "  ".join("%*s" % (len(h), med(r[f] for r in rs)) for f, h in fields)
    print("  %-8s %-8s %-9d %-5d %s  %s" % (n, b, rate, len(rs), meds, ",".join(losses)))
    if len(rs) == runs and all(r["lost"] == "0" for r in rs):
        best[(n, b)] = max(best.get((n, b), 0), rate)
print()
print("Loss-free rate (highest rate at which none of the %d runs lost a record):" % runs)
for n in subs:
    for b in sorted({k[1] for k in groups if k[0] == n}):
        print("  %s subscribers, barrier %s: %s" % (n, b, "%d records/s" % best[(n, b)] if (n, b) in best else "none of the rates tried"))
PY
cat "$run_dir/summary.txt"
echo
echo "CSV: $csv"
