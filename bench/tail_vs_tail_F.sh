#!/usr/bin/env bash
# zedo tail beside tail -F, and zedo watch beside inotifywait -m, in one run:
#  1. throughput: LINES (default 1000000) lines appended at once to a file
#     that both follow from its end; hyperfine times each follower until the
#     last line is out (median, and lines/s); both poll every 50 ms;
#  2. losses: both follow the same file while a writer at ~3000 lines/s
#     rotates it by rename, rename+gzip and rename+burst (SECONDS, default 10);
#     lines missing, repeated and garbled per follower;
#  3. latency: from an append to the printed event, zedo watch against
#     inotifywait -m on the same file (SAMPLES, default 300), p50 and p99;
#  4. line latency: a line written to an idle log until it is on standard
#     output, zedo tail beside tail -F with their default settings (100
#     lines), p50 and p99.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
lines=${LINES:-1000000}
seconds=${SECONDS_OF_ROTATION:-10}
samples=${SAMPLES:-300}
runs=${RUNS:-7}
export ZEDO="$PWD/$build/bin/zedo"
helper="python3 $PWD/bench/follow_compare.py"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "--- throughput ($lines lines) ---"
hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$tmp/times.json" \
  -n "zedo tail" "$helper follow-once zedo $lines" -n "tail -F" "$helper follow-once tail $lines" >&2
jq -r --argjson lines "$lines" '
  [.results[] | {key: .command, value: .median}] | from_entries as $m
  | ($m["zedo tail"]) as $z | ($m["tail -F"]) as $t
  | "median zedo tail: \($z * 1000 | floor) ms (\($lines / $z | floor) lines/s, start-up included)",
    "median tail -F:   \($t * 1000 | floor) ms (\($lines / $t | floor) lines/s, start-up included)",
    "zedo tail takes \(($z / $t) * 100 | floor / 100)x the time of tail -F"
' "$tmp/times.json"

echo "--- losses at rotations (${seconds} s) ---"
$helper losses "$seconds"

echo "--- write-to-event latency ($samples samples) ---"
$helper latency "$samples"

echo "--- write-to-line latency of an idle log (100 lines) ---"
$helper line-latency 100
