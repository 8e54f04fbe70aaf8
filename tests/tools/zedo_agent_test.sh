#!/usr/bin/env bash
# zedo agent end to end against zedo broker: the settings it is given are the
# settings used (zedo run too); its own log never feeds a log it follows; a
# reload (SIGHUP) takes a new follow list and a new proxy without losing a
# line or ending; it speaks the service manager's notification protocol.
set -euo pipefail
build="${ZEDO_BUILD_DIR:?}"
zedo="$build/bin/zedo"
work=$(mktemp -d)
source "$(dirname "${BASH_SOURCE[0]}")/as_nobody.sh"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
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
# Two loopback addresses of this test alone: a broker on the proxy's port
# at the first, one on port 9092 at the second.
base="127.$(( ($$ >> 16) % 200 + 20 )).$(( ($$ >> 8) & 255 ))"
a1="$base.$(( $$ % 120 + 2 ))"
a2="$base.$(( $$ % 120 + 130 ))"
topic() { kcat -C -b "$1" -t topic_tav_nmlog_os -e -q -f '%s\n' 2>/dev/null || true; }
on_topic() { topic "$1" | grep -qx -- "$2"; }
for b in "$a1 32018" "$a2 9092"; do
  set -- $b
  "$zedo" broker --address "$1" --port "$2" >"$work/broker-$1.out" 2>/dev/null &
  pids+=($!)
  check "broker at $1:$2 listens" wait_for 30 grep -q "^proxy $1:$2 " "$work/broker-$1.out"
done
conf() {  # file, settings lines...
  local file=$1; shift
  printf '[agent]\nauth = off\n' >"$file"
  printf '%s\n' "$@" >>"$file"
}
agent_pid=""
start_agent() {  # name, arguments...: waits until it runs
  local name=$1; shift
  "$zedo" agent --speed "${speed:-20}" --interval 50 --retry 1 "$@" 2>"$work/$name.err" &
  agent_pid=$!; pids+=("$agent_pid")
  check "$name starts" wait_for 30 grep -q '^zedo agent: started$' "$work/$name.err"
}
stopped=""
stop_agent() {  # sends SIGTERM and waits; the exit status is left in $stopped
  kill -TERM "$agent_pid"
  stopped=0
  wait "$agent_pid" || stopped=$?
}

# 1. The proxy the settings name: from the file, from --set over it, the port.
: >"$work/one.log"
conf "$work/one.conf" "mqproxyip = $a1" "statedir = $work/one" "follow = $work/one.log" \
  "statussocket = $work/one.sock"
start_agent file --config "$work/one.conf"
check "the first line says where it publishes" \
  grep -qx "zedo agent: publishing to $a1:32018 (topic topic_tav_nmlog_os); state and spool in $work/one; following: $work/one.log" \
  <(head -n 1 "$work/file.err")
echo from-file >>"$work/one.log"
check "mqproxyip of the settings file" wait_for 30 on_topic "$a1:32018" from-file
stop_agent
check "SIGTERM ends the agent with 0" test "$stopped" -eq 0
check "the totals at the stop" grep -q '^zedo agent: totals: .*syslog published=1 ' "$work/file.err"
start_agent set --config "$work/one.conf" --set "mqproxyip=$a2" --set mqproxyport=9092
echo from-set >>"$work/one.log"
check "--set mqproxyip and mqproxyport over the file" wait_for 30 on_topic "$a2:9092" from-set
check "the line is not published twice" test "$(topic "$a1:32018" | grep -c from-set)" -eq 0
stop_agent

printf 'run-file\n' >"$work/run1.txt"
conf "$work/run.conf" "mqproxyip = $a1"
"$zedo" run --config "$work/run.conf" --syslog "$work/run1.txt" --speed 20 --timeout 60 --log-level error \
  >/dev/null 2>"$work/run1.err"
check "zedo run: mqproxyip of --config, said first" \
  grep -qx "zedo run: publishing to $a1:32018 (the setting mqproxyip), topic topic_tav_nmlog_os" <(head -n 1 "$work/run1.err")
check "zedo run: published there" wait_for 30 on_topic "$a1:32018" run-file
printf 'run-proxy\n' >"$work/run2.txt"
"$zedo" run --proxy "$a2:9092" --syslog "$work/run2.txt" --speed 20 --timeout 60 --log-level error >/dev/null 2>&1
check "zedo run: --proxy HOST:PORT" wait_for 30 on_topic "$a2:9092" run-proxy
printf 'run-set\n' >"$work/run3.txt"
"$zedo" run --set "mqproxyip=$a2" --set mqproxyport=9092 --syslog "$work/run3.txt" --speed 20 --timeout 60 \
  --log-level error >/dev/null 2>&1
check "zedo run: --set mqproxyip and mqproxyport" wait_for 30 on_topic "$a2:9092" run-set
"$zedo" run --syslog "$work/run1.txt" --speed 20 --timeout 60 --log-level error >"$work/run4.out" 2>"$work/run4.err"
check "zedo run without a proxy: an embedded Kafka, said first" \
  grep -q '^zedo run: publishing to .* (an embedded Kafka), topic topic_tav_nmlog_os$' <(head -n 1 "$work/run4.err")
check "zedo run without a proxy: its topic printed" test "$(cat "$work/run4.out")" = run-file

# 2. The agent's own log appended to the log it follows: one line in, one
# line out, never an echo of a line it shipped.
: >"$work/sys.log"
conf "$work/sys.conf" "mqproxyip = $a1" "statedir = $work/sys" "follow = $work/sys.log" \
  "statussocket = $work/sys.sock"
"$zedo" agent --config "$work/sys.conf" --speed 20 --interval 50 2>>"$work/sys.log" &
agent_pid=$!; pids+=("$agent_pid")
check "agent on its own log starts" wait_for 30 grep -q '^zedo agent: started$' "$work/sys.log"
echo only-line >>"$work/sys.log"
check "the line is published" wait_for 30 on_topic "$a1:32018" only-line
echo marker-line >>"$work/sys.log"
check "a later line is published" wait_for 30 on_topic "$a1:32018" marker-line
check "the line is published once, and no message repeats its text" \
  test "$(topic "$a1:32018" | grep -c only-line)" -eq 1
stop_agent

# 3. SIGHUP: a new follow list and a new proxy; nothing lost, no exit.
: >"$work/h1.log"
printf 'h2-before\n' >"$work/h2.log"
conf "$work/hup.conf" "mqproxyip = $a1" "statedir = $work/hup" "follow = $work/h1.log" \
  "statussocket = $work/hup.sock"
start_agent hup --config "$work/hup.conf"
for i in 1 2 3; do echo "h1-$i" >>"$work/h1.log"; done
check "lines before the reload" wait_for 30 on_topic "$a1:32018" h1-3
conf "$work/hup.conf" "mqproxyip = $a2" "mqproxyport = 9092" "statedir = $work/hup" \
  "follow = $work/h1.log $work/h2.log" "statussocket = $work/hup.sock"
echo h1-4 >>"$work/h1.log"
kill -HUP "$agent_pid"
check "the added log is followed" wait_for 30 grep -q "^zedo agent: following $work/h2.log$" "$work/hup.err"
check "the library starts again" wait_for 30 grep -q "^zedo agent: publishing to $a2:9092 now" "$work/hup.err"
for i in 5 6; do echo "h1-$i" >>"$work/h1.log"; done
echo h2-after >>"$work/h2.log"
check "the new proxy takes the lines" wait_for 30 on_topic "$a2:9092" h1-6
check "the added log from its end" wait_for 30 on_topic "$a2:9092" h2-after
check "nothing of the added log before the reload" \
  test "$( (topic "$a1:32018"; topic "$a2:9092") | grep -c h2-before)" -eq 0
check "every line of the followed log, at one proxy or the other" \
  test "$( (topic "$a1:32018"; topic "$a2:9092") | grep -E '^h1-[0-9]$' | sort -u | tr '\n' ' ')" = "h1-1 h1-2 h1-3 h1-4 h1-5 h1-6 "
check "the agent still runs after SIGHUP" kill -0 "$agent_pid"
stop_agent
check "SIGTERM after a reload ends it with 0" test "$stopped" -eq 0

# 4. The notification protocol, against a datagram socket made here.
notify="$work/notify.sock"
python3 -u -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "a", buffering=1) as out:
    while True:
        out.write(s.recv(4096).decode().replace("\n", " ") + "\n")
' "$notify" "$work/notify.txt" &
pids+=($!)
check "the socket is there" wait_for 30 test -S "$notify"
: >"$work/n.log"
conf "$work/n.conf" "mqproxyip = $a1" "statedir = $work/n" "follow = $work/n.log" "statussocket = $work/n.sock"
NOTIFY_SOCKET="$notify" WATCHDOG_USEC=400000 ZEDO_TEST_HOLD_LOOP="$work/hold" start_agent notify --config "$work/n.conf"
pings() { grep -c '^WATCHDOG=1' "$work/notify.txt" || true; }
check "READY=1 with a STATUS" wait_for 30 grep -q '^READY=1 STATUS=' "$work/notify.txt"
check "WATCHDOG=1 at half the interval" wait_for 30 bash -c "[ \$(grep -c '^WATCHDOG=1' '$work/notify.txt') -ge 3 ]"
touch "$work/hold"
sleep 0.5  # a pass under way when the hold began may still ping
held=$(pings)
sleep 1.5  # more than three ping intervals
check "no ping while the reading loop is held up" test "$(pings)" -eq "$held"
rm "$work/hold"
check "the pings come back" wait_for 30 bash -c "[ \$(grep -c '^WATCHDOG=1' '$work/notify.txt') -gt $held ]"
kill -HUP "$agent_pid"
check "RELOADING=1, then READY=1" wait_for 30 grep -q '^RELOADING=1 MONOTONIC_USEC=' "$work/notify.txt"
stop_agent
check "SIGTERM ends it with 0" test "$stopped" -eq 0
check "STOPPING=1 at a stop" wait_for 30 grep -q '^STOPPING=1' "$work/notify.txt"

# 5. Health over the Unix socket, the only way in: while lines flow, and
# while the broker is away (at --speed 4 a minute away is 15 s).
health_is() {  # socket, python condition on the report r; the exit status is left in $asked
  asked=0
  "$zedo" health --socket "$1" --json >"$work/health.json" 2>"$work/ask.err" || asked=$?
  python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); sys.exit(0 if eval("(" + sys.argv[2] + ")") else 1)' \
    "$work/health.json" "$2" 2>/dev/null
}
: >"$work/hl.log"
conf "$work/hl.conf" "mqproxyip = $a1" "statedir = $work/hl" "follow = $work/hl.log" "statussocket = $work/hl.sock"
speed=4 start_agent health --config "$work/hl.conf"
(for i in $(seq 1 60); do echo "flow-$i"; sleep 0.01; done >>"$work/hl.log") &
writer=$!; pids+=("$writer")
check "health while lines flow: ok, the broker up, the log's place" wait_for 30 health_is "$work/hl.sock" \
  "r['state'] == 'ok' and r['broker'] == {'address': '$a1:32018', 'up': True} and
   r['queues']['syslog']['published'] > 0 and set(r['queues']['event']) >= {'queued', 'published', 'dropped', 'spooledBytes'} and
   [(s['path'], s['offset'] + s['lag'] == s['size']) for s in r['sources']] == [('$work/hl.log', True)]"
check "health ok is exit 0" test "$asked" -eq 0
wait "$writer"
check "the last line flowed" wait_for 30 on_topic "$a1:32018" flow-60
check "every line counted as published" wait_for 30 health_is "$work/hl.sock" \
  "r['queues']['syslog']['published'] == 60 and r['sources'][0]['lag'] == 0"
check "no TCP or UDP socket of the agent listens" python3 - "$agent_pid" <<'PY'
import os, sys
pid = sys.argv[1]
mine = set()
for fd in os.listdir(f"/proc/{pid}/fd"):
    target = os.readlink(f"/proc/{pid}/fd/{fd}") if os.path.exists(f"/proc/{pid}/fd/{fd}") else ""
    if target.startswith("socket:["):
        mine.add(target[8:-1])
for table in ("tcp", "tcp6", "udp", "udp6"):
    for line in open(f"/proc/{pid}/net/{table}").readlines()[1:]:
        f = line.split()
        # a listening TCP socket is state 0A; every UDP socket can be sent to
        if f[9] in mine and (table.startswith("udp") or f[3] == "0A"):
            sys.exit(f"{table}: {line.strip()}")
PY
as_nobody=$(as_nobody_prefix)
if [ -n "$as_nobody" ]; then
  # Past the file's mode (opened up here on purpose), the agent checks who asks.
  chmod 0666 "$work/hl.sock"
  refused=0
  $as_nobody zedo health --socket "$work/hl.sock" >/dev/null 2>&1 || refused=$?
  check "a user who may not ask gets no report (exit 2)" test "$refused" -eq 2
  check "the refusal is logged" wait_for 30 grep -q "^zedo agent: $work/hl.sock: refused uid $(id -u nobody) " \
    "$work/health.err"
  chmod 0700 "$work"
fi
stop_agent
conf "$work/down.conf" "mqproxyip = $a1" "mqproxyport = 1" "statedir = $work/down" "follow = $work/hl.log" \
  "statussocket = $work/down.sock"
speed=4 start_agent down --config "$work/down.conf"
echo while-down >>"$work/hl.log"
check "health with the broker away: degraded, exit 1" wait_for 60 health_is "$work/down.sock" \
  "r['state'] == 'degraded' and r['broker']['up'] is False and any('broker' in p for p in r['problems'])"
check "degraded is exit 1" test "$asked" -eq 1
"$zedo" health --socket "$work/down.sock" >"$work/health.txt" || true
check "the text form says so" grep -q degraded "$work/health.txt"
stop_agent
check "no agent answers: exit 2" bash -c "'$zedo' health --socket '$work/down.sock' >/dev/null 2>&1; [ \$? -eq 2 ]"

[ "$fail" -eq 0 ] || tail -n 20 "$work"/*.err >&2
exit $fail
