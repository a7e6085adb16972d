#!/usr/bin/env bash
# Runs every benchmark of the helper side by side with its reference and prints
# the figures and ratios: bench/run.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${KAVRI_IN_KEYRING_SESSION:-}" != "1" ]]; then
  scripts/install-deps.sh run bench
  scripts/build.sh bench >/dev/null
  exec scripts/with-keyring.sh "$0" "$@"
fi

# Each section's store lies under its own HOME, in .local/share/Kavri.
unset XDG_DATA_HOME
quick=0
[[ "${1:-}" == "--quick" ]] && quick=1
bin=$PWD/build/bench/bench
helper=$PWD/build/bench/kavri-secure-helper
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Other work on the machine shows up as outliers: every figure is a median.
runs=(--runs 300)
json_args=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true)
large_runs=5
if ((quick)); then
  runs=(--runs 30)
  json_args=(--benchmark_repetitions=3 --benchmark_min_time=0.05)
  large_runs=2
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "== 1. JSON reader and writer (Google Benchmark, median CPU time)"
"$bin/json_bench" --benchmark_format=json --benchmark_out="$work/json.json" --benchmark_out_format=json \
  "${json_args[@]}" >/dev/null
python3 bench/ratios.py json "$work/json.json"

echo "== 2. Start-up: read_state on an empty store vs a static do-nothing program (hyperfine, no shell)"
export HOME="$work/home-empty"
mkdir -p "$HOME"
echo '{"action":"read_state"}' >"$work/read.json"
"$helper" <"$work/read.json" >/dev/null  # the store directory exists from here on
hyperfine -N -w 30 "${runs[@]}" --export-json "$work/startup.json" \
  "$bin/noop" "$bin/stdin_from $work/read.json $bin/noop" "$bin/stdin_from $work/read.json $helper" \
  "$bin/noop_dynamic" >/dev/null
python3 bench/ratios.py startup "$work/startup.json"

echo "== 3. read_state of a small state vs secret-tool lookup of the key item (hyperfine, no shell)"
export HOME="$work/home-small"
mkdir -p "$HOME"
"$bin/make_documents" "$work"
"$helper" <"$work/small-cas.json" >/dev/null
service=$(sed -n 's/^KAVRI_CREDENTIAL_SERVICE:STRING=//p' build/bench/CMakeCache.txt)
hyperfine -N -w 10 "${runs[@]}" --export-json "$work/key.json" \
  "secret-tool lookup service $service account canonical-master-key-v1" \
  "$bin/stdin_from $work/read.json $helper" >/dev/null
python3 bench/ratios.py key "$work/key.json" "$work/startup.json"
echo "  what the cipher's library adds to a process, alone and after libsecret (cipher_start: open, set up, seal 1 KB)"
hyperfine -N -w 10 "${runs[@]}" --export-json "$work/cipher-start.json" "$bin/noop_dynamic" \
  "$bin/cipher_start libgcrypt" "$bin/cipher_start libcrypto" "$bin/cipher_start libsecret" \
  "$bin/cipher_start libsecret libgcrypt" "$bin/cipher_start libsecret libcrypto" >/dev/null
python3 bench/ratios.py cipher_start "$work/cipher-start.json"

echo "== 4. Large states: time and peak memory (/usr/bin/time, median of $large_runs)"
"$bin/crypto_bench" --benchmark_format=json --benchmark_out="$work/crypto.json" --benchmark_out_format=json \
  --benchmark_repetitions=5 >/dev/null
# large_state NAME LABEL: the swaps and reads of the state in NAME-cas.json,
# against the floor of json_bench's document LABEL.
large_state() {
  local name=$1 label=$2
  export HOME="$work/home-$name"
  mkdir -p "$HOME"
  "$helper" <"$work/$name-cas.json" >/dev/null  # revision 1: every measured swap replaces a state as large
  for ((i = 1; i <= large_runs; i++)); do
    sed "s/\"expected_revision\":0/\"expected_revision\":$i/" "$work/$name-cas.json" >"$work/cas-next.json"
    /usr/bin/time -f '%e %M' -a -o "$work/$name-cas.time" "$helper" <"$work/cas-next.json" >"$work/cas.out"
    /usr/bin/time -f '%e %M' -a -o "$work/$name-read.time" "$helper" <"$work/read.json" >"$work/read.out"
  done
  head -c 100 "$work/cas.out"; echo " ..."
  python3 -c 'import json,sys; print("  serialised state:", len(json.dumps(json.load(open(sys.argv[1]))["result"]["state"], separators=(",",":"), ensure_ascii=False).encode()), "bytes")' "$work/read.out"
  local size
  size=$(stat -c %s "$HOME/.local/share/Kavri/canonical-state-v1.enc")
  python3 bench/ratios.py large "$label" "$size" "$work/$name-cas.time" "$work/$name-read.time" "$work/crypto.json" \
    "$work/json.json" "$cipher"
}
cipher=$(sed -n 's/^KAVRI_CIPHER:STRING=//p' build/bench/CMakeCache.txt)
echo "  -- a 16 MB companion state"
large_state large 16MB
echo "  -- a 14 MB state of many small objects"
large_state objects objects14MB

echo "== 5. Durability: flushes made by one compare_and_swap (strace)"
export HOME="$work/home-flush"
mkdir -p "$HOME"
"$helper" <"$work/small-cas.json" >/dev/null
sed 's/"expected_revision":0/"expected_revision":1/' "$work/small-cas.json" >"$work/cas2.json"
strace -f -c -o "$work/strace.txt" "$helper" <"$work/cas2.json" >/dev/null
grep -E 'syscall|fsync|fdatasync|sync_file_range|syncfs|msync|rename|total' "$work/strace.txt" | grep -v '^-'
sed 's/"expected_revision":0/"expected_revision":2/' "$work/small-cas.json" >"$work/cas3.json"
echo "  the flushes and the files they flush:"
strace -f -y -e trace=fsync,fdatasync,sync_file_range,syncfs,sync,msync "$helper" <"$work/cas3.json" 2>&1 >/dev/null |
  sed "s|$HOME|~|g; s/^/    /"
