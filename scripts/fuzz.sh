#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan/UBSan) and runs each for a while,
# starting from the seed corpora in fuzz/seeds. Fails on any finding.
#   scripts/fuzz.sh [seconds per target, default 60]
# New corpus entries and any crashing input go to a throwaway directory,
# kept and named on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/install-deps.sh
scripts/build.sh fuzz >/dev/null

work=$(mktemp -d)
status=0
run() {
  local target="$1" seeds="$2"
  mkdir -p "$work/$target"
  echo "== $target: ${seconds}s from fuzz/seeds/$seeds"
  if ! build/fuzz/fuzz/"$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/$target/" "$work/$target" "fuzz/seeds/$seeds" >"$work/$target.log" 2>&1; then
    tail -n 60 "$work/$target.log"
    echo "FINDING in $target; inputs kept in $work/$target" >&2
    status=1
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$work/$target.log" | sed "s/^/$target /" || true
}
run fuzz_decode_request request
run fuzz_json_round_trip json
run fuzz_sealed_state sealed
if ((status == 0)); then rm -rf "$work"; fi
exit "$status"
