#!/usr/bin/env bash
# zedo tail following many files at once (FILES, default 20000), beside
# tail -F on 100 of them:
#  1. idle: CPU share of a core over IDLE_SECONDS (default 60), open
#     descriptors and resident memory of zedo tail at the end;
#  2. one line appended to each file in turn: every line out, and the CPU
#     per line of zedo tail beside tail -F following 100 of the files.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
files=${FILES:-20000}
idle=${IDLE_SECONDS:-60}
zedo="$PWD/$build/bin/zedo"
tmp=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
ulimit -n 4096 2>/dev/null || true
mkdir "$tmp/logs"
( cd "$tmp/logs" && for ((i = 0; i < files; i++)); do : >"f$i.log"; done )

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks_per_second=$(getconf CLK_TCK)

# zedo tail takes the files as operands (the shell expands the pattern).
( cd "$tmp/logs" && exec "$zedo" tail --state "$tmp/state" "$tmp"/logs/*.log ) >"$tmp/zedo.out" 2>"$tmp/zedo.err" &
zpid=$!; pids+=("$zpid")
# Ready once the first places are saved.
for ((i = 0; i < 600; i++)); do [ -s "$tmp/state" ] && break; sleep 0.1; done
sleep 2
start=$(cpu_ticks "$zpid")
sleep "$idle"
end=$(cpu_ticks "$zpid")
fds=$(ls "/proc/$zpid/fd" | wc -l)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$zpid/status")
awk -v t=$((end - start)) -v hz="$ticks_per_second" -v s="$idle" -v n="$files" -v f="$fds" -v r="$rss" 'BEGIN {
  printf "idle, %d files: CPU %.2f %% of a core over %d s, %d descriptors open, %.1f MiB resident\n", n, 100 * t / hz / s, s, f, r / 1024 }'

# tail -F on 100 of the files, for the per-line comparison.
tail -q -n 0 -F "$tmp"/logs/f{0..99}.log >"$tmp/tail.out" 2>/dev/null &
tpid=$!; pids+=("$tpid")
sleep 2
zstart=$(cpu_ticks "$zpid"); tstart=$(cpu_ticks "$tpid")
for ((i = 0; i < files; i++)); do echo "line of f$i" >>"$tmp/logs/f$i.log"; done
for ((i = 0; i < 600; i++)); do
  [ "$(grep -c 'line of f' "$tmp/zedo.out")" -ge "$files" ] && [ "$(grep -c 'line of f' "$tmp/tail.out")" -ge 100 ] && break
  sleep 0.1
done
zend=$(cpu_ticks "$zpid"); tend=$(cpu_ticks "$tpid")
out=$(grep -c 'line of f' "$tmp/zedo.out")
awk -v zt=$((zend - zstart)) -v tt=$((tend - tstart)) -v hz="$ticks_per_second" -v n="$files" -v o="$out" 'BEGIN {
  zl = zt / hz / n * 1e6; tl = tt / hz / 100 * 1e6
  printf "one line to each file: %d of %d lines out; CPU per line: zedo tail %.1f us, tail -F (100 files) %.1f us", o, n, zl, tl
  if (tl > 0) printf " (%.2fx)", zl / tl
  printf "\n" }'
