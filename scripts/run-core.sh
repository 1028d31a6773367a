#!/usr/bin/env bash
# Installs what the build needs, builds, starts a private MariaDB server and runs obx5_core in
# debug mode (every line on standard error; Ctrl-C stops it in order) with a sample
# configuration in run/. The server's datadir (run/mariadb) is kept between runs; its first
# run creates the database obx5 from sql/schema.sql and sql/demo.sql; later runs apply the
# files of sql/migrations it has not had yet. Remove run/mariadb to start over with a fresh
# database. The server is stopped when the core has ended.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages
build_preset default

run_dir=${OBX5_RUN_DIR:-$OBX5_ROOT/run}
mkdir -p "$run_dir"
run_dir=$(cd "$run_dir" && pwd)
cfg=$run_dir/obx5.cfg
db_dir=$run_dir/mariadb
mariadb_sh=$OBX5_ROOT/tests/db/mariadb.sh

core_pid=
stop_server() { bash "$mariadb_sh" stop "$db_dir" || true; }
# A signal meant for the script goes on to the core, which shuts down in order; the script
# then stops the server once the core has ended. (A Ctrl-C reaches both anyway; the core acts
# on the first signal only.)
forward() { if [ -n "$core_pid" ]; then kill -"$1" "$core_pid" 2>/dev/null || true; fi; }
trap stop_server EXIT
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

cd "$run_dir"
# Not exec: the server must be stopped after the core. In the background so that the traps
# run while it works; wait returns early on a trapped signal, the core still running.
"$OBX5_ROOT/build/default/core/engine/obx5_core" -d -c "$cfg" <&0 &
core_pid=$!
status=0
while :; do
  status=0
  wait "$core_pid" || status=$?
  kill -0 "$core_pid" 2>/dev/null || break
done
core_pid=
exit "$status"
