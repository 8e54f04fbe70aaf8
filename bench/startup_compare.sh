#!/usr/bin/env bash
# Start-up of the zedo tool: what a one-shot command pays before it does any
# work.
#  - Instructions (user space, counted under valgrind, so the same on every
#    run) of `zedo --version` and `zedo netstat -t`, beside a trivial C++
#    program (iostream, one std::string: the floor of any program that loads
#    libstdc++), and the shared objects each loads.
#  - Times in one hyperfine run: `ss -tan`, `zedo netstat -t`,
#    `zedo --version`, `zedo --help`, /bin/true and the trivial program;
#    medians and the ratio of each to `ss -tan` (below 1: faster than ss).
# BASELINE=/path/to/zedo (an install of another commit) is measured beside
# the build's zedo in the same runs, with the ratio after/before.
# RUNS (default 300) runs of each command.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-300}
zedo=$(realpath "$build/bin/zedo")
baseline=${BASELINE:-}
for tool in hyperfine valgrind ss python3; do
  command -v "$tool" >/dev/null || { echo "startup_compare: $tool is missing (scripts/install-deps bench)" >&2; exit 2; }
done
[ -x "$zedo" ] || { echo "startup_compare: build zedo first ($zedo)" >&2; exit 2; }
[ -z "$baseline" ] || [ -x "$baseline" ] || { echo "startup_compare: BASELINE is not a program: $baseline" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat >"$tmp/trivial.cpp" <<'CPP'
#include <iostream>
#include <string>
int main(int argc, char** argv)
{
    std::string first = argc > 1 ? argv[1] : "";
    std::cout << first << '\n';
    return 0;
}
CPP
c++ -std=c++17 -O2 -o "$tmp/trivial" "$tmp/trivial.cpp"

# name, then the command line
programs=("trivial C++" "$tmp/trivial --help" "zedo --version" "$zedo --version" "zedo netstat -t" "$zedo netstat -t")
if [ -n "$baseline" ]; then
  programs+=("before: zedo --version" "$baseline --version" "before: zedo netstat -t" "$baseline netstat -t")
fi

instructions() {  # command line
  # shellcheck disable=SC2086
  valgrind --tool=callgrind --callgrind-out-file=/dev/null $1 2>&1 >/dev/null \
    | sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}
echo "instructions (user space, under valgrind) and shared objects loaded:"
for ((i = 0; i < ${#programs[@]}; i += 2)); do
  name=${programs[i]}
  command=${programs[i + 1]}
  count=$(instructions "$command")
  echo "$name $count" >>"$tmp/instructions"
  # shellcheck disable=SC2086
  objects=$(LD_DEBUG=libs $command 2>&1 >/dev/null | grep -c 'calling init:' || true)
  printf '  %-26s %6.2f M instructions  %2d shared objects\n' "$name" "$(awk -v n="$count" 'BEGIN { print n / 1e6 }')" "$objects"
done
if [ -n "$baseline" ]; then
  python3 - "$tmp/instructions" <<'PY'
import sys
counts = {}
for line in open(sys.argv[1]):
    name, value = line.rsplit(" ", 1)
    counts[name] = int(value)
for name in ("zedo --version", "zedo netstat -t"):
    print(f"  {name}: after/before {counts[name] / counts['before: ' + name]:.2f}")
PY
fi

timed=(-n "ss -tan" "ss -tan")
for ((i = 0; i < ${#programs[@]}; i += 2)); do
  timed+=(-n "${programs[i]}" "${programs[i + 1]}")
done
timed+=(-n "zedo --help" "$zedo --help" -n "/bin/true" "/bin/true")
hyperfine --style basic -N --warmup 20 --runs "$runs" --export-json "$tmp/times.json" "${timed[@]}" >&2

python3 - "$tmp/times.json" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
median = {r["command"]: statistics.median(r["times"]) for r in results}
base = median["ss -tan"]
print("times (median of each; ratio to ss -tan, below 1: faster than ss):")
for name, value in median.items():
    print(f"  {name:26s} {value * 1000:7.2f} ms   {value / base:5.2f}x ss -tan")
for name in ("zedo --version", "zedo netstat -t"):
    if "before: " + name in median:
        print(f"  {name}: after/before {median[name] / median['before: ' + name]:.2f}")
PY
