# Shared by the scripts: the repository root and the package install.
set -euo pipefail

OBX5_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export DEBIAN_FRONTEND=noninteractive
# ccache (when the build finds it): paths below the root count relative to it, so another
# clone of the tree hits the same entries.
export CCACHE_BASEDIR="$OBX5_ROOT" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"

# Installs what scripts/packages.txt lists and is missing; refreshes the package lists only
# when an install cannot go ahead without it.
install_packages() {
  local wanted=() missing=() p
  mapfile -t wanted < <(grep -v '^\s*#' "$OBX5_ROOT/scripts/packages.txt" | awk 'NF {print $1}')
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "These packages are missing; run as root to install them: ${missing[*]}" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  if ! apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# Configures (once) and builds a preset.
build_preset() {
  local preset=$1
  shift
  cd "$OBX5_ROOT"
  [ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" "$@"
}

# For a benchmark run by hand: builds the targets (after the first argument) in the folder of
# the first, made a Release build folder when new, or when it is empty in the release preset's;
# sets build_dir to the folder's absolute path.
build_release() {
  local dir=$1
  shift
  if [ -n "$dir" ]; then
    [ -f "$dir/build.ninja" ] || cmake -S "$OBX5_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$dir" "$@"
  else
    build_preset release "$@"
    dir=$OBX5_ROOT/build/release
  fi
  build_dir=$(cd "$dir" && pwd)
}

# Starts (or finds running) the private MariaDB server of tests/db/mariadb.sh in the folder
# $1 and reads its connection settings into dbenv; root_sql then talks to it as root.
declare -A dbenv
start_mariadb() {
  local key value
  bash "$OBX5_ROOT/tests/db/mariadb.sh" start "$1"
  while IFS='=' read -r key value; do
    [ -n "$key" ] && dbenv[$key]=$value
  done <"$1/env"
}
root_sql() { mariadb --no-defaults --socket="${dbenv[OBX5_DB_ROOT_SOCKET]}" --user=root "$@"; }

# The keys every benchmark's obx5_core configuration starts with: logs in the folder $1 (level 3
# lets the Info lines, 6, into the main log) and the private MariaDB of start_mariadb.
core_config_base() {
  cat <<CFG
log_level = 3
log_file_debug = $1/obx5_debug.log
log_file_main = $1/obx5_main.log
log_file_critical = $1/obx5_critical.log
database_type = mysql
database_sock_path = ${dbenv[OBX5_DB_SOCKET]}
database = obx5
database_login = ${dbenv[OBX5_DB_USER]}
database_password = ${dbenv[OBX5_DB_PASSWORD]}
dbcount = 6
CFG
}

# A fresh database obx5 of the schema and the demo.
make_demo_database() {
  root_sql -e "DROP DATABASE IF EXISTS obx5; CREATE DATABASE obx5 CHARACTER SET utf8mb4"
  root_sql obx5 <"$OBX5_ROOT/sql/schema.sql"
  root_sql obx5 <"$OBX5_ROOT/sql/demo.sql"
  # The demo payer's period would close, and mail its invoice, in the middle of a run.
  root_sql obx5 -e "UPDATE discount_periods SET end_date = 2000000000 WHERE id = 4"
}
