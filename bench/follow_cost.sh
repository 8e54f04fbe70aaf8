#!/usr/bin/env bash
# What following a log costs, zedo tail beside tail -F in the same run
# (bench/follow_cost.py does the work):
#  1. burst: BURST_LINES (default 1000000) lines of 79 bytes appended at once; time
#     until the last line is out and CPU time (median of RUNS, default 5), the
#     ratios to tail -n0 -F, zedo tail's peak RSS, and zedo tail --state
#     against zedo tail;
#  2. steady: RATE (default 5000) lines/s for SECS (default 20) seconds into
#     one file, then spread over STEADY_FILES (default 100) files, all
#     followed by each follower at once; CPU time of each follower and the
#     ratios (zedo tail --state beside zedo tail included), medians of
#     STEADY_RUNS (default 3) runs;
#  3. saves: zedo tail --state's saves per second while RATE lines/s flow for
#     SAVE_SECS (default 10) seconds, and while idle for IDLE_SECS (default 5);
#  4. bomb: a gzip of BOMB_MIB (default 1024) MiB of zeros as FILE.1.gz; zedo
#     tail's peak RSS, bytes written to storage and files left behind.
# ZEDO_BASELINE=path/to/older/zedo adds an older build to rounds 1 and 2.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
export ZEDO="$PWD/$build/bin/zedo"
helper="python3 $PWD/bench/follow_cost.py"
echo "--- burst ---"
$helper burst "${BURST_LINES:-1000000}" "${RUNS:-5}"
echo "--- steady ---"
$helper steady "${RATE:-5000}" "${SECS:-20}" 1 "${STEADY_RUNS:-3}"
echo "--- steady over ${STEADY_FILES:-100} files ---"
$helper steady "${RATE:-5000}" "${SECS:-20}" "${STEADY_FILES:-100}" "${STEADY_RUNS:-3}"
echo "--- state saves ---"
$helper saves "${RATE:-5000}" "${SAVE_SECS:-10}" "${IDLE_SECS:-5}"
echo "--- compressed bomb ---"
$helper bomb "${BOMB_MIB:-1024}"
