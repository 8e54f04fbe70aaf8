#!/usr/bin/env bash
# zedo convert beside jq running bench/convert.jq on the same events, and
# beside the bare jsoncpp parse + compact write of those events (the floor
# of any conversion with this JSON library), in one hyperfine run.
# Reports the median of each and the ratios. EVENTS (default 40000) events
# of the eight types, in equal shares; RUNS (default 10) runs of each.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
events=${EVENTS:-40000}
runs=${RUNS:-10}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$build/bin/convert_bench" --events "$events" >"$tmp/events"
zedo_cmd="$build/bin/zedo convert --log-level error --set productname=zedodozovud --set producttype=hids --set nodemgrip=10.20.30.1 $tmp/events"
jq_cmd="jq -c -S --arg source zedodozovud --arg sourceType hids --arg producer 10.20.30.1 -f bench/convert.jq $tmp/events"
bare_cmd="$build/bin/convert_bench --round-trip $tmp/events"

# Both converters must say the same before their times mean anything.
$zedo_cmd >"$tmp/zedo.out"
$jq_cmd >"$tmp/jq.out"
if ! cmp -s "$tmp/zedo.out" "$tmp/jq.out"; then
  echo "zedo convert and bench/convert.jq disagree:" >&2
  diff "$tmp/zedo.out" "$tmp/jq.out" | head -n 6 >&2
  exit 1
fi

hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$tmp/times.json" \
  -n "zedo convert" "$zedo_cmd" -n "jq convert.jq" "$jq_cmd" -n "bare jsoncpp round trip" "$bare_cmd" >&2

jq -r --argjson events "$events" '
  [.results[] | {key: .command, value: .median}] | from_entries as $m
  | ($m["zedo convert"]) as $z | ($m["jq convert.jq"]) as $j | ($m["bare jsoncpp round trip"]) as $b
  | "events: \($events)",
    "median zedo convert:            \($z * 1000 | floor) ms (\($events / $z | floor) events/s)",
    "median jq convert.jq:           \($j * 1000 | floor) ms (\($events / $j | floor) events/s)",
    "median bare jsoncpp round trip: \($b * 1000 | floor) ms (\($events / $b | floor) events/s)",
    "zedo convert is \(($j / $z) * 100 | floor / 100)x as fast as jq",
    "zedo convert takes \(($z / $b) * 100 | floor / 100)x the time of the bare round trip"
' "$tmp/times.json"
