#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan/UBSan) and runs each for a while,
# starting from the seed corpora in fuzz/seeds, then the JSON target built on
# the portable code paths (no vector instructions) for half as long. Fails on
# any finding.
#   scripts/fuzz.sh [seconds per target, default 60]
# New corpus entries and any crashing input go to a throwaway directory,
# kept and named on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/install-deps.sh run fuzz
scripts/build.sh fuzz >/dev/null
scripts/build.sh fuzz-portable >/dev/null

work=$(mktemp -d)
status=0
run() {
  local preset="$1" target="$2" seeds="$3" time="$4"
  local name="$preset-$target"
  mkdir -p "$work/$name"
  echo "== $target ($preset): ${time}s from fuzz/seeds/$seeds"
  if ! build/"$preset"/fuzz/"$target" -max_total_time="$time" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/$name/" "$work/$name" "fuzz/seeds/$seeds" >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log"
    echo "FINDING in $target ($preset); inputs kept in $work/$name" >&2
    status=1
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$work/$name.log" | sed "s/^/$name /" || true
}
run fuzz fuzz_decode_request request "$seconds"
run fuzz fuzz_json_round_trip json "$seconds"
run fuzz fuzz_sealed_state sealed "$seconds"
run fuzz-portable fuzz_json_round_trip json $((seconds / 2))
if ((status == 0)); then rm -rf "$work"; fi
exit "$status"
