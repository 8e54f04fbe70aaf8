#!/usr/bin/env bash
# What the long-running agent costs, side by side in one run
# (bench/agent_cost.py does the work; each command publishes to a zedo broker
# the benchmark starts on a loopback address of its own):
#  1. CPU: zedo agent following one log with its spool, beside zedo run
#     --follow LOG --state F --spool D --proxy ADDR on the same work: RATE
#     (default 5000) lines/s for SECS (default 20) seconds, CPU time
#     (user+system) from the first line written until the last one was
#     published, median of RUNS (default 4) rounds alternating the order, and
#     the ratio agent / run --follow. Both poll every INTERVAL ms (default
#     500) and run the library's threads SPEED times faster (default 2 x
#     RATE; at its own pace the library sends about one line a second). A
#     round in which a line was not published fails the script.
#  2. health: zedo agent following a log at RATE lines/s is asked ASKS
#     (default 100) times by `zedo health --json`, and as often directly on
#     its socket; median and p95 wall time of each, beside /bin/true (what
#     starting any process costs on this machine at the time).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
export ZEDO="$PWD/$build/bin/zedo"
helper="python3 $PWD/bench/agent_cost.py"
echo "--- agent beside run --follow: CPU ---"
$helper cpu "${RATE:-5000}" "${SECS:-20}" "${RUNS:-4}"
echo "--- agent health while lines flow ---"
$helper health "${RATE:-5000}" "${ASKS:-100}"
