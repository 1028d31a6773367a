#!/usr/bin/env bash
# Builds the fuzz preset (clang) and runs every fuzz entry for a bounded time (default 20 s,
# or the first argument) from its seed corpus. The corpora are copied under build/fuzz, so a
# run never writes to the repository. A finding (a sanitizer report, an abort, a time-out)
# fails the run; its input is left as build/fuzz/runs/<entry>-crash-* (or leak-, timeout-).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages
seconds=${1:-20}
entries=(fuzz_netflow_v5 fuzz_config fuzz_registry fuzz_lumo_packet fuzz_lumo_streams fuzz_radius_packet
  fuzz_tray_messages)

build_preset fuzz --target "${entries[@]}"

runs="$OBX5_ROOT/build/fuzz/runs"
rm -rf "$runs"
mkdir -p "$runs/corpus/fuzz_netflow_v5" "$runs/corpus/fuzz_lumo_packet" "$runs/corpus/fuzz_lumo_streams" \
  "$runs/corpus/fuzz_radius_packet"
# The NetFlow, LUMO packet, LUMO stream and RADIUS packet seeds are the rows of their table tests, one file each.
seed_from_vectors() {  # vectors.txt corpus-dir
  /usr/bin/python3 - "$1" "$2" <<'PY'
import pathlib, sys
out = pathlib.Path(sys.argv[2])
for line in open(sys.argv[1]):
    words = line.split()
    if words and not words[0].startswith("#"):
        (out / words[0]).write_bytes(bytes.fromhex("".join(words[2:])))
PY
}
seed_from_vectors "$OBX5_ROOT/core/engine/netflow/v5/tests/vectors.txt" "$runs/corpus/fuzz_netflow_v5"
seed_from_vectors "$OBX5_ROOT/lumo/packet/tests/vectors.txt" "$runs/corpus/fuzz_lumo_packet"
seed_from_vectors "$OBX5_ROOT/lumo/streams/tests/vectors.txt" "$runs/corpus/fuzz_lumo_streams"
seed_from_vectors "$OBX5_ROOT/radius_server/codec/tests/vectors.txt" "$runs/corpus/fuzz_radius_packet"
cp -r "$OBX5_ROOT/fuzz/corpus/fuzz_config" "$OBX5_ROOT/fuzz/corpus/fuzz_registry" \
  "$OBX5_ROOT/fuzz/corpus/fuzz_tray_messages" "$runs/corpus/"

# UBSan stops at its first report, so libFuzzer keeps the input and the run fails.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
failed=()
for e in "${entries[@]}"; do
  echo "== $e: ${seconds} s from $(ls "$runs/corpus/$e" | wc -l) seeds"
  if "$OBX5_ROOT/build/fuzz/fuzz/$e" -max_total_time="$seconds" -artifact_prefix="$runs/$e-" "$runs/corpus/$e" \
    >"$runs/$e.log" 2>&1; then
    tail -n 1 "$runs/$e.log"
  else
    tail -n 40 "$runs/$e.log"
    failed+=("$e")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz findings in: ${failed[*]} (inputs: $runs/<entry>-*)" >&2
  exit 1
fi
