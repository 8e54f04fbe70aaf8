#!/usr/bin/env bash
# Start-up of the zedo tool beside /bin/true and beside a trivial C++
# program (iostream, one std::string), in one hyperfine run: `zedo --help`
# and `zedo netstat --help`, which load neither librdkafka nor what it pulls
# in, and the number of shared objects each loads. Reports medians and the
# ratio of each to the trivial program (above 1: the trivial program starts
# faster). RUNS (default 300) runs of each.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-300}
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

for command in "$tmp/trivial --help" "$build/bin/zedo --help" "$build/bin/zedo netstat --help"; do
  # shellcheck disable=SC2086
  count=$(LD_DEBUG=libs $command 2>&1 >/dev/null | grep -c 'calling init:' || true)
  echo "shared objects loaded by ${command#"$tmp/"}: $count"
done

hyperfine --style basic -N --warmup 20 --runs "$runs" --export-json "$tmp/times.json" \
  -n "/bin/true" "/bin/true" -n "trivial C++" "$tmp/trivial --help" \
  -n "zedo --help" "$build/bin/zedo --help" -n "zedo netstat --help" "$build/bin/zedo netstat --help" >&2

python3 - "$tmp/times.json" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
median = {r["command"]: statistics.median(r["times"]) for r in results}
base = median["trivial C++"]
for name, value in median.items():
    print(f"median {name:22s} {value * 1000:6.2f} ms   {value / base:5.2f}x the trivial C++ program"
          f"   {value / median['/bin/true']:5.2f}x /bin/true")
PY
