#!/usr/bin/env bash
# Runs every benchmark of the helper side by side with its reference and prints
# the ratios: bench/run.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench
scripts/build.sh bench >/dev/null
scripts/build.sh default >/dev/null

if [[ "${KAVRI_IN_KEYRING_SESSION:-}" != "1" ]]; then exec scripts/with-keyring.sh "$0" "$@"; fi

quick=0
[[ "${1:-}" == "--quick" ]] && quick=1
bin=build/bench/bench
helper=$PWD/build/bench/kavri-secure-helper
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs=()
json_args=()
((quick)) && runs=(--runs 20) && json_args=(--benchmark_min_time=0.05)

echo "== 1. JSON reader and writer (Google Benchmark)"
"$bin/json_bench" --benchmark_format=json --benchmark_out="$work/json.json" --benchmark_out_format=json \
  "${json_args[@]}" >/dev/null
python3 bench/ratios.py json "$work/json.json"

echo "== 2. Start-up: read_state on an empty store vs a static do-nothing program (hyperfine)"
export HOME="$work/home-empty"
mkdir -p "$HOME"
echo '{"action":"read_state"}' >"$work/read.json"
"$helper" <"$work/read.json" >/dev/null  # the store directory exists from here on
hyperfine -w 20 "${runs[@]}" --export-json "$work/startup.json" \
  "$bin/noop < $work/read.json" "$helper < $work/read.json" >/dev/null
python3 bench/ratios.py hyperfine "$work/startup.json"

echo "== 3. read_state of a small state vs secret-tool lookup of the key item (hyperfine)"
export HOME="$work/home-small"
mkdir -p "$HOME"
"$bin/make_documents" "$work"
"$helper" <"$work/small-cas.json" >/dev/null
service=$(sed -n 's/^KAVRI_CREDENTIAL_SERVICE:STRING=//p' build/bench/CMakeCache.txt)
hyperfine -w 10 "${runs[@]}" --export-json "$work/key.json" \
  "secret-tool lookup service $service account canonical-master-key-v1" "$helper < $work/read.json" >/dev/null
python3 bench/ratios.py hyperfine "$work/key.json"

echo "== 4. A 16 MB state: time and peak memory"
export HOME="$work/home-large"
mkdir -p "$HOME"
size=$(stat -c %s "$work/large.json")
/usr/bin/time -f '%e %M' -o "$work/cas.time" "$helper" <"$work/large-cas.json" >"$work/cas.out"
/usr/bin/time -f '%e %M' -o "$work/read.time" "$helper" <"$work/read.json" >"$work/read.out"
head -c 120 "$work/cas.out"; echo
"$bin/crypto_bench" --benchmark_format=json --benchmark_out="$work/crypto.json" --benchmark_out_format=json >/dev/null
python3 bench/ratios.py large "$size" "$work/cas.time" "$work/read.time" "$work/crypto.json" "$work/json.json"

echo "== 5. Durability: flushes made by one compare_and_swap (strace)"
echo '{"action":"compare_and_swap","expected_revision":1,"state":{"n":1}}' >"$work/cas2.json"
strace -f -c -e trace=fsync,fdatasync,sync_file_range,syncfs,sync,msync,fcntl -o "$work/strace.txt" \
  "$helper" <"$work/cas2.json" >/dev/null
grep -E 'calls|fsync|fdatasync|sync|fcntl|total' "$work/strace.txt"
