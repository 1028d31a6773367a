#!/usr/bin/env bash
# Installs what the build needs, builds, and runs every test. Exits non-zero on any failure.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages
jobs=$(nproc)

# The lock, thread, rehash, mail and bus tests once more under ThreadSanitizer.
build_preset tsan --target obx5_foundation_tests obx5_foundation_mail_tests obx5_core_engine_bus_tests
ctest --test-dir "$OBX5_ROOT/build/tsan" -R 'LockSet|ThreadHolder|Rehash' -j "$jobs" --output-on-failure
ctest --test-dir "$OBX5_ROOT/build/tsan" -L 'mail|bus' -j "$jobs" --output-on-failure

build_preset default
ctest --test-dir "$OBX5_ROOT/build/default" -j "$jobs" --output-on-failure
