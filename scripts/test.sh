#!/usr/bin/env bash
# Installs what the build needs, builds, and runs every test. Exits non-zero on any failure.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages
jobs=$(nproc)

# The lock, thread, rehash, mail, bus, scheduler, function manager, session store, LUMO session,
# client-session, firewall manager, RADIUS cache and RADIUS core-link stress tests, RADIUS auth and the RADIUS
# endpoints with their threads, and the RADIUS module's row writer, once more under ThreadSanitizer.
build_preset tsan --target obx5_foundation_tests obx5_foundation_mail_tests obx5_core_engine_bus_tests \
  obx5_core_engine_bus_db_tests obx5_core_engine_busmod_tests obx5_core_engine_periodic_tests obx5_core_rpc_tests \
  obx5_core_rpc_session_tests obx5_lumo_plugin_tests obx5_fwman_tests obx5_radius_cache_stress_tests \
  obx5_radius_corelink_stress_tests obx5_radius_server_tests obx5_radius_endpoint_tests \
  obx5_radius_auth_tests obx5_core_engine_radius_rows_tests
ctest --test-dir "$OBX5_ROOT/build/tsan" -R 'LockSet|ThreadHolder|Rehash' -j "$jobs" --output-on-failure
ctest --test-dir "$OBX5_ROOT/build/tsan" -L 'mail|bus|periodic|lumo_server|lumo_plugin|fwman' -j "$jobs" --output-on-failure
ctest --test-dir "$OBX5_ROOT/build/tsan" -R 'RadiusCacheStress|CoreLinkStress|RadiusServerTest|RadiusSocketTest|SessionLimitAcrossThreads|RadiusRowWriter' -j "$jobs" --output-on-failure

# The fuzz entries, 20 s each from their seed corpora (scripts/fuzz.sh).
bash "$OBX5_ROOT/scripts/fuzz.sh" 20

# Every test once more under AddressSanitizer and UBSan; the asan preset builds no benchmarks.
build_preset asan
ctest --test-dir "$OBX5_ROOT/build/asan" -j "$jobs" --output-on-failure

# The tray notifier once more in the optimised build: its parts and windows offscreen (tray) and
# the program in real windows under its own X server (tray_gui).
build_preset default --target obx5_tray_lang_tests obx5_tray_messages_tests obx5_tray_settings_tests \
  obx5_tray_session_tests obx5_tray_ui_tests obx5_tray_app_tests obx5_tray_probe OBX5_traybox
ctest --test-dir "$OBX5_ROOT/build/default" -L '^tray$|^tray_gui$' -j "$jobs" --output-on-failure

# The benchmarks once, briefly, in the optimised build (asan builds none; it ran every test).
build_preset default --target obx5_benchmarks
ctest --test-dir "$OBX5_ROOT/build/default" -L bench -j "$jobs" --output-on-failure
