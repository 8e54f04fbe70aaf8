#!/usr/bin/env bash
# Idle cost of the spool: `zedo run --follow` on a quiet log, with and
# without --spool, side by side. Over 10 s after a 3 s settling time it
# counts the process's context switches (every thread's, a wakeup each) and
# its write system calls (/proc/PID/io syscw). With nothing to send, the
# spool must add neither.
set -euo pipefail
cd "$(dirname "$0")/.."
zedo=build/bin/zedo
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
: >"$work/quiet.log"

switches() {  # PID: context switches of all its threads so far
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { n += $2 } END { print n + 0 }'
}
writes() { awk '/^syscw/ { print $2 }' /proc/"$1"/io; }

measure() {  # label, extra options...
  local label=$1; shift
  "$zedo" run --follow "$work/quiet.log" --log-level error "$@" >/dev/null 2>&1 &
  local pid=$!
  sleep 3
  local s0 w0 s1 w1
  s0=$(switches "$pid"); w0=$(writes "$pid")
  sleep 10
  s1=$(switches "$pid"); w1=$(writes "$pid")
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  echo "$label $((s1 - s0)) $((w1 - w0))"
}

without=$(measure without)
with=$(measure with --spool "$work/spool")
read -r _ s_without w_without <<<"$without"
read -r _ s_with w_with <<<"$with"
echo "idle 10 s: context switches without spool $s_without, with spool $s_with;" \
  "write calls without $w_without, with $w_with"
awk -v a="$s_with" -v b="$s_without" 'BEGIN { printf "idle wakeups with/without spool: %.2f\n", (b ? a / b : 0) }'
