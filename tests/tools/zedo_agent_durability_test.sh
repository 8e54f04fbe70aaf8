#!/usr/bin/env bash
# zedo agent loses no line while the broker is away, whatever stops it:
#  1. more lines at once than it keeps in flight (1,500), SIGTERM before any
#     was published: the restart with a broker publishes every line;
#  2. (root) the spool on a small file system that fills (3,000 lines of
#     2 KB on 1 MiB): reading pauses before the first line the spool could
#     not take; SIGTERM, room given, a broker, a restart: every line arrives.
# A consumer reads the topic while the lines come, since zedo broker keeps
# only the newest 5 MiB of it.
set -euo pipefail
zedo="${ZEDO_BUILD_DIR:?}/bin/zedo"
work=$(mktemp -d)
pids=()
mounted=""
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  if [ -n "$mounted" ]; then umount "$mounted" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail=0
check() {  # description, command...
  local what=$1; shift
  if ! "$@"; then echo "FAILED: $what" >&2; fail=1; fi
}
wait_for() {  # seconds, command...: polls every 0.1 s
  local limit=$(( $1 * 10 )); shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
base="127.$(( ($$ >> 16) % 200 + 20 )).$(( ($$ >> 8) & 255 ))"
a1="$base.$(( $$ % 120 + 2 ))"
a2="$base.$(( $$ % 120 + 130 ))"

broker_and_consumer() {  # address, file the consumer writes the topic's lines to
  "$zedo" broker --address "$1" >"$work/broker-$1.out" 2>/dev/null &
  pids+=($!)
  check "broker at $1 listens" wait_for 30 grep -q "^proxy $1:32018 " "$work/broker-$1.out"
  kcat -C -u -b "$1:32018" -t topic_tav_nmlog_os -o beginning -q -f '%s\n' >"$2" 2>/dev/null &
  pids+=($!)
}
arrived() {  # file, prefix, count: every line of the prefix is there, each at least once
  [ "$(grep -c "^$2-" "$1" | tr -d '\n')" -ge "$3" ] &&
    [ "$(grep "^$2-" "$1" | cut -d- -f1,2 | sort -u | wc -l)" -eq "$3" ]
}
agent_pid=""
start_agent() {  # name, settings file: waits until it runs
  "$zedo" agent --config "$2" --speed 500 --interval 20 --retry 1 2>>"$work/$1.err" &
  agent_pid=$!; pids+=("$agent_pid")
  check "$1 starts" wait_for 30 grep -q '^zedo agent: started$' "$work/$1.err"
}
stop_agent() {  # SIGTERM; the exit status is checked
  kill -TERM "$agent_pid"
  local status=0
  wait "$agent_pid" || status=$?
  check "SIGTERM ends $1 with 0" test "$status" -eq 0
}
health() {  # socket, python condition on the report r
  "$zedo" health --socket "$1" --json >"$work/health.json" 2>/dev/null || true
  python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); sys.exit(0 if eval(sys.argv[2]) else 1)' \
    "$work/health.json" "$2" 2>/dev/null
}
conf() {  # file, address, name
  printf '[agent]\nauth = off\nmqproxyip = %s\nstatedir = %s\nfollow = %s\nstatussocket = %s\n' \
    "$2" "$work/$3" "$work/$3.log" "$work/$3.sock" >"$1"
}

# 1. A first batch beyond the in-flight bound.
conf "$work/b.conf" "$a1" b
: >"$work/b.log"
start_agent b "$work/b.conf"
seq -f 'b-%04g-line' 1 3000 >>"$work/b.log"
check "the agent holds its in-flight bound" wait_for 60 health "$work/b.sock" "r['queues']['syslog']['queued'] >= 1500"
stop_agent b
broker_and_consumer "$a1" "$work/b.topic"
start_agent b "$work/b.conf"
check "every line of the first batch arrives" wait_for 120 arrived "$work/b.topic" b 3000
stop_agent b

# 2. The spool's file system fills.
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped the full spool: mounting a small file system needs root" >&2
  exit $fail
fi
mkdir -m 0700 "$work/f" "$work/f/spool"
mount -t tmpfs -o size=1m,mode=0700 tmpfs "$work/f/spool"
mounted="$work/f/spool"
conf "$work/f.conf" "$a2" f
: >"$work/f.log"
start_agent f "$work/f.conf"
python3 -c '
import sys
with open(sys.argv[1], "a") as log:
    log.write("".join("f-%04d-%s\n" % (i, "x" * 2040) for i in range(1, 3001)))
' "$work/f.log"
check "reading pauses when the spool cannot write" \
  wait_for 60 grep -q '^zedo agent: the spool cannot take lines (a failed write: a full disk?)' "$work/f.err"
check "health says so" wait_for 30 health "$work/f.sock" \
  "r['state'] == 'degraded' and any('spool' in p for p in r['problems'])"
stop_agent f
check "said once" test "$(grep -c '^zedo agent: the spool cannot take lines' "$work/f.err")" -eq 1
mount -o remount,size=64m "$work/f/spool"
broker_and_consumer "$a2" "$work/f.topic"
start_agent f "$work/f.conf"
check "every 2 KB line arrives" wait_for 180 arrived "$work/f.topic" f 3000
stop_agent f

[ "$fail" -eq 0 ] || tail -n 20 "$work"/*.err >&2
exit $fail
