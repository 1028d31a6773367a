#!/usr/bin/env bash
# The start-up fill as a user meets it, run by hand (not by CI): a private MariaDB with the demo
# data and N generated subscribers (those of bench-netflow.sh: an account, a user, a service
# link with its periodic and IP-traffic links and an address each), then --runs times, side by
# side, two whole processes:
#   core:   a Release obx5_core from its exec until its LUMO socket accepts a connection;
#   client: the mariadb command-line client running the SELECTs the core sent in that time,
#           from its exec until it ends, its output thrown away.
# The SELECTs are taken once from the server's general log during a first core start. Prints
# each run, the medians and their ratio (core / client), and each process's CPU seconds.
#
#   scripts/bench-fill.sh [--subscribers 100000] [--runs 3] [--build-dir DIR] [--run-dir DIR]
#                         [--keep-data]
#
# --keep-data: keep the database of an earlier run of the same run folder when it holds N
# subscribers (saves the minute its rows take to make).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/subscribers.sh"

subscribers=100000
runs=3
build_dir=
run_root=$OBX5_ROOT/build/bench-fill
keep_data=no

usage() {
  sed -n '12,13p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case $1 in
    --subscribers) subscribers=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --run-dir) run_root=$2; shift 2 ;;
    --keep-data) keep_data=yes; shift ;;
    *) usage ;;
  esac
done
for v in "$subscribers" "$runs"; do
  [[ $v =~ ^[1-9][0-9]*$ ]] || { echo "bench-fill.sh: '$v' is no whole number above 0" >&2; exit 2; }
done

install_packages
build_release "$build_dir" --target obx5_core
core_bin=$build_dir/core/engine/obx5_core

mkdir -p "$run_root"
run_root=$(cd "$run_root" && pwd)
db_dir=$run_root/mariadb
mariadb_sh=$OBX5_ROOT/tests/db/mariadb.sh
trap 'bash "$mariadb_sh" stop "$db_dir" >/dev/null || true' EXIT
trap 'exit 130' INT TERM

start_mariadb "$db_dir"
have=$(root_sql -N -B -e "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'obx5'
  AND table_name = 'accounts'")
[ "$have" = 1 ] && have=$(root_sql -N -B obx5 -e "SELECT COUNT(*) FROM accounts WHERE id > $ID_ACCOUNT")
if [ $keep_data = no ] || [ "$have" != "$subscribers" ]; then
  echo "Making the database: the demo and $subscribers subscribers" >&2
  make_subscriber_database "$subscribers"
fi

cfg=$run_root/obx5.cfg
selects=$run_root/selects.sql
{
  echo "# obx5_core for bench-fill.sh"
  core_config_base "$run_root"
  cat <<CFG
log_file_verificator = $run_root/verificator.sql
lumo_bind_host = 127.0.0.1
lumo_bind_port = @LUMO_PORT@
nfbuffer_host = 127.0.0.1
nfbuffer_port = @NF_PORT@
nfbuffer_exporter = 127.0.0.1
CFG
} >"$cfg"
chmod 600 "$cfg"

# The timing in Python: a monotonic clock around each process. "capture" makes one core start
# with the general log on, and writes the SELECTs of the core's sessions up to its listening.
OBX5_CORE=$core_bin OBX5_CFG=$cfg OBX5_SELECTS=$selects OBX5_RUNS=$runs OBX5_RUN_DIR=$run_root \
  OBX5_DB_SOCKET=${dbenv[OBX5_DB_SOCKET]} OBX5_DB_ROOT_SOCKET=${dbenv[OBX5_DB_ROOT_SOCKET]} \
  OBX5_DB_USER=${dbenv[OBX5_DB_USER]} OBX5_DB_PASSWORD=${dbenv[OBX5_DB_PASSWORD]} \
  /usr/bin/python3 - <<'PY'
import os, signal, socket, statistics, subprocess, sys, time

env = os.environ
run_dir = env["OBX5_RUN_DIR"]

def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def root_sql(sql):
    return subprocess.run(["mariadb", "--no-defaults", "--socket=" + env["OBX5_DB_ROOT_SOCKET"], "--user=root",
                           "-N", "-B", "-e", sql], check=True, capture_output=True, text=True).stdout

def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False

CLK_TCK = os.sysconf("SC_CLK_TCK")

def cpu_seconds(pid):
    """User and system time of a live process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK

def core_start(before_stop=None):
    """Seconds from the core's exec until its LUMO socket accepts, and its CPU seconds by then;
    the core is stopped after."""
    lumo, nf = free_port(socket.SOCK_STREAM), free_port(socket.SOCK_DGRAM)
    cfg = os.path.join(run_dir, "obx5-run.cfg")
    with open(env["OBX5_CFG"]) as f:
        text = f.read().replace("@LUMO_PORT@", str(lumo)).replace("@NF_PORT@", str(nf))
    with open(os.open(cfg, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(text)
    child_env = dict(env, OBX5_REGISTRY_FILE=os.path.join(run_dir, "no-registry"), NOTIFY_SOCKET="")
    with open(os.path.join(run_dir, "core.stdout"), "w") as out, open(os.path.join(run_dir, "core.stderr"), "w") as err:
        start = time.monotonic()
        core = subprocess.Popen([env["OBX5_CORE"], "-c", cfg], stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                env=child_env)
        try:
            while not accepts(lumo):
                if core.poll() is not None:
                    sys.exit("obx5_core ended before listening; see %s/obx5_critical.log and core.stderr" % run_dir)
                if time.monotonic() - start > 300:
                    sys.exit("obx5_core did not listen within 300 s")
                time.sleep(0.002)
            seconds = time.monotonic() - start
            cpu = cpu_seconds(core.pid)
            if before_stop:
                before_stop()
        finally:
            if core.poll() is None:
                core.send_signal(signal.SIGTERM)
                try:
                    core.wait(timeout=300)
                except subprocess.TimeoutExpired:
                    core.kill()
                    core.wait()
    return seconds, cpu

def capture():
    root_sql("SET GLOBAL general_log = OFF; SET GLOBAL log_output = 'TABLE'; TRUNCATE TABLE mysql.general_log; "
             "SET GLOBAL general_log = ON")
    core_start(before_stop=lambda: root_sql("SET GLOBAL general_log = OFF"))
    # One statement a line: the log's texts come hex-encoded, so their line breaks stay inside.
    rows = root_sql("SELECT HEX(argument) FROM mysql.general_log WHERE command_type = 'Query' AND user_host LIKE "
                    "'%s[%%' ORDER BY event_time" % env["OBX5_DB_USER"]).split()
    root_sql("TRUNCATE TABLE mysql.general_log")
    stmts = [bytes.fromhex(h).decode("utf-8").strip() for h in rows]
    stmts = [s for s in stmts if s.upper().startswith(("SELECT", "WITH"))]
    with open(env["OBX5_SELECTS"], "w") as f:
        for s in stmts:
            f.write(s.rstrip(";") + ";\n")
    return len(stmts)

def client_run():
    """The client's seconds from exec to its end, and its CPU seconds."""
    with open(env["OBX5_SELECTS"]) as stmts:
        start = time.monotonic()
        client = subprocess.Popen(["mariadb", "--no-defaults", "--socket=" + env["OBX5_DB_SOCKET"],
                                   "--user=" + env["OBX5_DB_USER"], "--batch", "obx5"],
                                  stdin=stmts, stdout=subprocess.DEVNULL, env=dict(env, MYSQL_PWD=env["OBX5_DB_PASSWORD"]))
        _, status, usage = os.wait4(client.pid, 0)
        seconds = time.monotonic() - start
        client.returncode = os.waitstatus_to_exitcode(status)
    if client.returncode != 0:
        sys.exit("the mariadb client failed: status %d" % client.returncode)
    return seconds, usage.ru_utime + usage.ru_stime

n = capture()
print("%d SELECTs taken from the core's start (%s)" % (n, env["OBX5_SELECTS"]))
cores, clients, core_cpus, client_cpus = [], [], [], []
for i in range(int(env["OBX5_RUNS"])):
    # Alternating keeps a loaded machine from favouring either.
    seconds, cpu = core_start()
    cores.append(seconds)
    core_cpus.append(cpu)
    seconds, cpu = client_run()
    clients.append(seconds)
    client_cpus.append(cpu)
    print("run %d: core to listening %.3f s (CPU %.2f s), client %.3f s (CPU %.2f s), core / client %.2f" %
          (i + 1, cores[-1], core_cpus[-1], clients[-1], client_cpus[-1], cores[-1] / clients[-1]))
core, client = statistics.median(cores), statistics.median(clients)
# CPU seconds tell what the core itself spends, apart from the server's share and other load.
print("median of %d: core to listening %.3f s (CPU %.2f s), client %.3f s (CPU %.2f s), core / client %.2f" %
      (len(cores), core, statistics.median(core_cpus), client, statistics.median(client_cpus), core / client))
PY
