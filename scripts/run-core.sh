#!/usr/bin/env bash
# Installs what the build needs, builds, and brings the whole core up on 127.0.0.1 with the
# demo data: a private MariaDB server, an SMTP sink on 127.0.0.1:2525 (mails in run/mail/),
# obx5_core in debug mode (every line on standard error and in run/core.log) listening for
# LUMO on 127.0.0.1:11758 with TLS and for NetFlow on 9997, and once LUMO answers the firewall
# agent obx5_rfw, verifying the core against the demo CA (run/tls/). Ctrl-C stops the core in
# order, then the agent, the sink and the server.
#
# The server's datadir (run/mariadb) is kept between runs; its first run creates the database
# obx5 from sql/schema.sql and sql/demo.sql; later runs apply the files of sql/migrations it
# has not had yet. Remove run/mariadb to start over with a fresh database.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages
build_preset default

run_dir=${OBX5_RUN_DIR:-$OBX5_ROOT/run}
mkdir -p "$run_dir"
run_dir=$(cd "$run_dir" && pwd)
cfg=$run_dir/obx5.cfg
db_dir=$run_dir/mariadb
mariadb_sh=$OBX5_ROOT/tests/db/mariadb.sh

core_pid= agent_pid= sink_pid=
# What the script started, the other way round: the core is gone by then (or never ran).
stop_helper() {  # pid name
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
stop_all() {
  stop_helper "$agent_pid" agent
  stop_helper "$sink_pid" sink
  bash "$mariadb_sh" stop "$db_dir" || true
}
# A signal meant for the script goes on to the core, which shuts down in order; the script
# then stops the rest once the core has ended. (A Ctrl-C reaches the core anyway; it acts on
# the first signal only. The agent and the sink run in sessions of their own, out of the
# terminal's reach, so they outlive the core.)
forward() { if [ -n "$core_pid" ]; then kill -"$1" "$core_pid" 2>/dev/null || true; fi; }
trap stop_all EXIT
trap 'forward INT' INT
trap 'forward TERM' TERM

bash "$mariadb_sh" start "$db_dir"
declare -A dbenv
while IFS='=' read -r key value; do
  [ -n "$key" ] && dbenv[$key]=$value
done <"$db_dir/env"

root_sql() { mariadb --no-defaults --socket="${dbenv[OBX5_DB_ROOT_SOCKET]}" --user=root "$@"; }
if [ -z "$(root_sql -N -B -e "SHOW DATABASES LIKE 'obx5'")" ]; then
  echo "Creating the database obx5 from sql/schema.sql and sql/demo.sql"
  root_sql -e "CREATE DATABASE obx5 CHARACTER SET utf8mb4"
  if ! root_sql obx5 <"$OBX5_ROOT/sql/schema.sql" || ! root_sql obx5 <"$OBX5_ROOT/sql/demo.sql"; then
    # No half-loaded database for the next run to take as ready.
    root_sql -e "DROP DATABASE obx5" || true
    exit 1
  fi
fi

# Brings a database of an older sql/schema.sql up to date: each migration not yet recorded,
# in name order. A fresh database has them recorded by schema.sql. A migration that fails
# stops the script unrecorded; they are written to be run again.
root_sql obx5 -e "CREATE TABLE IF NOT EXISTS schema_migrations (name VARCHAR(255) NOT NULL PRIMARY KEY,
  applied_at INT NOT NULL DEFAULT 0) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"
mapfile -t migrations < <(find "$OBX5_ROOT/sql/migrations" -maxdepth 1 -name '*.sql' -printf '%f\n' | LC_ALL=C sort)
for name in "${migrations[@]}"; do
  [ -n "$(root_sql -N -B obx5 -e "SELECT 1 FROM schema_migrations WHERE name='$name'")" ] && continue
  echo "Applying sql/migrations/$name"
  root_sql obx5 <"$OBX5_ROOT/sql/migrations/$name"
  root_sql obx5 -e "INSERT INTO schema_migrations(name, applied_at) VALUES('$name', UNIX_TIMESTAMP())"
done

if [ ! -f "$cfg" ]; then
  cat >"$cfg" <<CFG
# obx5_core configuration: key = value, one per line.
# 0 (emergencies only) .. 3 (errors); debug mode (-d) logs everything.
log_level = 3
log_file_debug = $run_dir/obx5_debug.log
log_file_main = $run_dir/obx5_main.log
log_file_critical = $run_dir/obx5_critical.log
# The private MariaDB server of scripts/run-core.sh; socket, login and password are
# rewritten from it on every run.
CFG
fi

# Sets key to value in the configuration: replaces its line, or appends one when there is
# none; with "keep", an existing line stays as it is.
set_key() {
  local key=$1 value=$2
  if grep -q "^[[:space:]]*$key[[:space:]]*=" "$cfg"; then
    [ "${3:-}" = keep ] && return 0
    sed -i "s|^[[:space:]]*$key[[:space:]]*=.*|$key = $value|" "$cfg"
  else
    echo "$key = $value" >>"$cfg"
  fi
}
set_key database_type mysql keep
set_key database_sock_path "${dbenv[OBX5_DB_SOCKET]}"
set_key database obx5 keep
set_key database_login "${dbenv[OBX5_DB_USER]}"
set_key database_password "${dbenv[OBX5_DB_PASSWORD]}"
set_key dbcount 6 keep
# NetFlow v5 from this machine (scripts/send_netflow.py, a local softflowd); the raw store
# writes run/db/iptraffic_raw.dbs.
set_key nfbuffer_port 9997 keep
set_key nfbuffer_exporter 127.0.0.1 keep


# TLS: a demo CA and the core's certificate for 127.0.0.1, made once. The CA's key is not kept:
# nothing else is signed with it.
tls_dir=$run_dir/tls
if [ ! -f "$tls_dir/server.pem" ] || [ ! -f "$tls_dir/server.key" ] || [ ! -f "$tls_dir/ca.pem" ]; then
  echo "Making the demo CA and the core's certificate in $tls_dir"
  rm -rf "$tls_dir"
  mkdir -p "$tls_dir"
  (
    umask 077
    cd "$tls_dir"
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 825 -subj "/CN=obx5 demo CA" -keyout ca.key \
      -out ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=127.0.0.1" -keyout server.key -out server.csr 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 -sha256 \
      -extfile server.ext -out server.pem 2>/dev/null
    rm -f ca.key ca.srl server.csr server.ext
    chmod 644 ca.pem server.pem
  )
fi

# LUMO on 127.0.0.1 with TLS, and every function module of the build (not the tests' ones).
set_key lumo_bind_host 127.0.0.1 keep
set_key lumo_bind_port 11758 keep
set_key lumo_ssl_cert_file "$tls_dir/server.pem"
set_key lumo_ssl_key_file "$tls_dir/server.key"
build_dir=$OBX5_ROOT/build/default
sed -i '/^[[:space:]]*lumo_lib_file[[:space:]]*=/d' "$cfg"
while IFS= read -r module; do
  echo "lumo_lib_file = $module" >>"$cfg"
done < <(find "$build_dir" -name 'lumo_*.so' -not -path '*/tests/*' | LC_ALL=C sort)
chmod 600 "$cfg"  # it holds the database password

lumo_port=$(sed -n 's/^[[:space:]]*lumo_bind_port[[:space:]]*=[[:space:]]*\([0-9]*\).*/\1/p' "$cfg" | head -n 1)
lumo_port=${lumo_port:-11758}

# The firewall agent: its own password, made at the first run and set in the database at every
# start (the demo's is random), fed to the server on standard input rather than on a command
# line. Its rules run in run/fw/.
agent_cfg=$run_dir/rfw5.cfg
agent_dir=$run_dir/fw
mkdir -p "$agent_dir"
agent_password=
[ -f "$agent_cfg" ] && agent_password=$(sed -n 's/^rfw_password = //p' "$agent_cfg")
if [ -z "$agent_password" ]; then
  agent_password=$(openssl rand -hex 16)
  (
    umask 077
    cat >"$agent_cfg" <<CFG
# obx5_rfw configuration of scripts/run-core.sh. It holds the agent's password: keep it 0600.
core_host = 127.0.0.1
core_port = $lumo_port
rfw_login = rfw_demo
rfw_password = $agent_password
rfw_ssl_type = tls1
rfw_ssl_ca_file = $tls_dir/ca.pem
rfw_name = demo
log_level = 3
CFG
  )
fi
agent_known=$(root_sql -N -B obx5 -e "SELECT COUNT(*) FROM system_accounts WHERE login='rfw_demo' AND is_deleted=0")
if [ "$agent_known" = 0 ]; then
  echo "The database in run/mariadb has no firewall agent account (rfw_demo): remove run/mariadb to start" \
    "over with the current demo data. The agent is not started."
else
  root_sql obx5 <<<"UPDATE system_accounts SET password='$agent_password' WHERE login='rfw_demo'"
fi

# The demo subscribers that log in (traffic, payer): their passwords, made at the first run
# and set in the database at every start as the agent's is, are in run/demo-logins (0600),
# one "login password" a line.
logins_file=$run_dir/demo-logins
if [ ! -s "$logins_file" ]; then
  (
    umask 077
    for login in traffic payer; do echo "$login $(openssl rand -hex 12)"; done >"$logins_file"
  )
fi
while read -r login password; do
  [ -n "$login" ] && [ -n "$password" ] || continue
  root_sql obx5 <<<"UPDATE users SET password='$password' WHERE login='$login' AND is_deleted=0"
done <"$logins_file"
echo "Demo subscriber logins and passwords: $logins_file"

# The SMTP sink for the demo's mail (invoices, notices): Debian's aiosmtpd, each mail a file
# in run/mail/new/.
sink_log=$run_dir/smtp-sink.log
setsid /usr/bin/python3 -m aiosmtpd -n -l 127.0.0.1:2525 -c aiosmtpd.handlers.Mailbox "$run_dir/mail" \
  >"$sink_log" 2>&1 </dev/null &
sink_pid=$!
sink_up=
for _ in $(seq 100); do
  if (exec 3<>/dev/tcp/127.0.0.1/2525) 2>/dev/null; then sink_up=1; break; fi
  kill -0 "$sink_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$sink_up" ]; then
  echo "The SMTP sink did not start on 127.0.0.1:2525 (is the port taken?):" >&2
  cat "$sink_log" >&2
  exit 1
fi
echo "SMTP sink on 127.0.0.1:2525, mails in $run_dir/mail/new/"

# Each program's installation folder (BasePath, its working directory) from a settings file of
# the run's own rather than the machine's /etc/obx5/registry.
write_registry() {  # file base_path
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Verno\\OBX5]\nBasePath=%s\n' "$2" >"$1"
}
write_registry "$run_dir/registry" "$run_dir"
write_registry "$run_dir/rfw.registry" "$agent_dir"

cd "$run_dir"
# Not exec: the rest must be stopped after the core. In the background so that the traps run
# while it works; wait returns early on a trapped signal, the core still running. Its standard
# error also goes to core.log, through a tee that a Ctrl-C does not end before the core's last
# lines.
core_log=$run_dir/core.log
started=$(date +%s.%N)
OBX5_REGISTRY_FILE=$run_dir/registry "$build_dir/core/engine/obx5_core" -d -c "$cfg" <&0 2> >(trap '' INT TERM; exec tee "$core_log" >&2) &
core_pid=$!

# Ready once LUMO accepts connections; then the agent logs in.
ready="[LUMO: 2.3]: Ready to accept connections on 127.0.0.1:$lumo_port"
for _ in $(seq 600); do
  kill -0 "$core_pid" 2>/dev/null || break
  if grep -qF "$ready" "$core_log" 2>/dev/null; then
    awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "obx5_core ready for LUMO in %.2f s\n", b - a }' >&2
    if [ "$agent_known" != 0 ]; then
      OBX5_REGISTRY_FILE=$run_dir/rfw.registry setsid "$build_dir/rfw/obx5_rfw" -f -c "$agent_cfg" \
        >"$run_dir/rfw.log" 2>&1 </dev/null &
      agent_pid=$!
      echo "obx5_rfw started: its log is $run_dir/rfw.log, its rules run in $agent_dir" >&2
    fi
    # The tray notifier's round of calls as subscriber traffic, its settings in the run's own
    # folders (run/tray/), the password from run/demo-logins on standard input.
    tray_probe=$build_dir/tray/probe/obx5_tray_probe
    if [ -x "$tray_probe" ]; then
      mkdir -p -m 700 "$run_dir/tray"
      traffic_password=$(awk '$1 == "traffic" { print $2 }' "$logins_file")
      (
        cd "$run_dir/tray"
        export XDG_CONFIG_HOME=$run_dir/tray/config XDG_DATA_HOME=$run_dir/tray/data
        "$tray_probe" init 127.0.0.1 "$lumo_port" traffic "$tls_dir/ca.pem" <<<"$traffic_password" &&
          "$tray_probe" once | sed 's/^/obx5_tray_probe (traffic): /' >&2
      ) || true
    fi
    break
  fi
  sleep 0.1
done

status=0
while :; do
  status=0
  wait "$core_pid" || status=$?
  kill -0 "$core_pid" 2>/dev/null || break
done
core_pid=
exit "$status"
