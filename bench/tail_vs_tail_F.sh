#!/usr/bin/env bash
# zedo tail beside tail -F, and zedo watch beside inotifywait -m, in one run:
#  1. throughput: LINES (default 1000000) lines appended at once to a file
#     that both follow from its end, both polling every 50 ms and both with
#     their default settings; from the append until the last line is out and
#     the follower's CPU (user + system), medians and ratios; hyperfine's
#     median of the whole run (start-up included) and lines/s beside;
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
export FOLLOW_RECORDS="$tmp/records"
hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$tmp/times.json" \
  -n "zedo tail" "$helper follow-once zedo $lines 50" -n "tail -F" "$helper follow-once tail $lines 50" \
  -n "zedo tail (defaults)" "$helper follow-once zedo $lines default" \
  -n "tail -F (defaults)" "$helper follow-once tail $lines default" >&2
unset FOLLOW_RECORDS
jq -r --argjson lines "$lines" '
  [.results[] | {key: .command, value: .median}] | from_entries as $m
  | ["", " (defaults)"][] as $s
  | ($m["zedo tail" + $s]) as $z | ($m["tail -F" + $s]) as $t
  | "whole run\($s), median zedo tail: \($z * 1000 | floor) ms (\($lines / $z | floor) lines/s, start-up included)",
    "whole run\($s), median tail -F:   \($t * 1000 | floor) ms (\($lines / $t | floor) lines/s, start-up included)",
    "whole run\($s): zedo tail takes \(($z / $t) * 100 | floor / 100)x the time of tail -F"
' "$tmp/times.json"
# The first run of each command is hyperfine's warm-up.
$helper burst-summary "$tmp/records" 1

echo "--- losses at rotations (${seconds} s) ---"
$helper losses "$seconds"

echo "--- write-to-event latency ($samples samples) ---"
$helper latency "$samples"

echo "--- write-to-line latency of an idle log (100 lines) ---"
$helper line-latency 100
