#!/usr/bin/env bash
# Installs what the build needs, builds, and starts obx5_core in debug mode (every line on
# standard error; Ctrl-C stops it in order) with a sample configuration in run/.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages
build_preset default

run_dir=${OBX5_RUN_DIR:-$OBX5_ROOT/run}
mkdir -p "$run_dir"
cfg=$run_dir/obx5.cfg
if [ ! -f "$cfg" ]; then
  cat >"$cfg" <<CFG
# obx5_core configuration: key = value, one per line.
# 0 (emergencies only) .. 3 (errors); debug mode (-d) logs everything.
log_level = 3
log_file_debug = $run_dir/obx5_debug.log
log_file_main = $run_dir/obx5_main.log
log_file_critical = $run_dir/obx5_critical.log
CFG
fi

cd "$run_dir"
exec "$OBX5_ROOT/build/default/core/engine/obx5_core" -d -c "$cfg"
