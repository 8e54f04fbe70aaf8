#!/usr/bin/env bash
# zedo agent follows the system journal (a fake journalctl that writes the
# export form): entries arrive as syslog lines, a sender that forges another
# program's name is marked, and the cursor kept in statedir/journal.state
# only ever passes lines that are safe: a restart reads on after the last
# published entry, and with the broker away it reads again what was never
# published.
set -euo pipefail
build="${ZEDO_BUILD_DIR:?}"
zedo="$build/bin/zedo"
work=$(mktemp -d)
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
command -v python3 >/dev/null || { echo "python3 is missing: skipped"; exit 77; }
base="127.$(( ($$ >> 16) % 200 + 20 )).$(( ($$ >> 8) & 255 ))"
a1="$base.$(( $$ % 120 + 2 ))"
topic() { kcat -C -u -b "$a1:32018" -t topic_tav_nmlog_os -e -q -f '%s\n' 2>/dev/null || true; }
on_topic() { topic | grep -q -- "$1"; }
count_on_topic() { topic | grep -c -- "$1" || true; }
broker_pid=""
start_broker() {
  "$zedo" broker --address "$a1" --port 32018 >"$work/broker.out" 2>/dev/null &
  broker_pid=$!; pids+=("$broker_pid")
  check "the broker listens" wait_for 30 grep -q "^proxy $a1:32018 " "$work/broker.out"
}

# The fake journal: every call is written to calls; it prints the entries
# (one file each under entries/, numbered from 1, cursor cN) from the cursor
# it is given (itself included), or from the next one to come with
# --lines=0, and follows.
mkdir -p "$work/entries"
cat >"$work/journalctl" <<'FAKE'
#!/usr/bin/env python3
import os, sys, time
work = os.environ["FAKE_JOURNAL"]
args = sys.argv[1:]
with open(work + "/calls", "a") as calls:
    calls.write(" ".join(args) + "\n")
entries = work + "/entries"
at = [a for a in args if a.startswith("--cursor=")]
if at:
    n = int(at[0].split("=c", 1)[1])
else:
    n = len(os.listdir(entries)) + 1
out = sys.stdout.buffer
while True:
    path = "%s/%d" % (entries, n)
    if os.path.exists(path):
        with open(path, "rb") as f:
            out.write(f.read() + b"\n")
        out.flush()
        n += 1
    else:
        time.sleep(0.05)
FAKE
chmod +x "$work/journalctl"
export FAKE_JOURNAL="$work" ZEDO_TEST_JOURNALCTL="$work/journalctl"
next_entry=1
entry() {  # message, field lines...: the next entry of the journal
  local n=$next_entry
  next_entry=$((n + 1))
  {
    printf '__CURSOR=c%d\n__REALTIME_TIMESTAMP=1700000000000000\n_HOSTNAME=jhost\nSYSLOG_FACILITY=4\nPRIORITY=6\n' "$n"
    if [ $# -gt 1 ]; then printf '%s\n' "${@:2}"; else printf '_UID=0\n_PID=100\n_COMM=sshd\nSYSLOG_IDENTIFIER=sshd\n'; fi
    [ -n "$1" ] && printf 'MESSAGE=%s\n' "$1"
  } >"$work/entries/.tmp"
  mv "$work/entries/.tmp" "$work/entries/$n"
}
calls() { if [ -e "$work/calls" ]; then grep -c . "$work/calls" || true; else echo 0; fi; }
called_after() { [ "$(calls)" -gt "$1" ]; }
state_cursor() { sed -n 's/^cursor=//p' "$work/state/journal.state" 2>/dev/null; }
cursor_is() { [ "$(state_cursor)" = "$1" ]; }

cat >"$work/agent.conf" <<CONF
[agent]
mqproxyip = $a1
statedir = $work/state
statussocket = $work/status.sock
journal = auth
CONF
agent_pid=""
start_agent() {  # name: waits until it runs and journalctl was called
  local before; before=$(calls)
  "$zedo" agent --config "$work/agent.conf" --speed 20 --interval 50 --retry 1 2>"$work/$1.err" &
  agent_pid=$!; pids+=("$agent_pid")
  check "$1 starts" wait_for 30 grep -qs '^zedo agent: started$' "$work/$1.err"
  check "$1 runs journalctl" wait_for 30 called_after "$before"
}
stop_agent() {
  kill -TERM "$agent_pid"
  local code=0
  wait "$agent_pid" || code=$?
  check "SIGTERM ends the agent with 0" test "$code" -eq 0
}

# 1. Entries arrive as syslog lines; a forged sender is marked; an entry
#    without MESSAGE gives no line.
start_broker
start_agent first
check "the first line names the journal" grep -q \
  "following: journal (SYSLOG_FACILITY=4 SYSLOG_FACILITY=10)$" <(head -n 1 "$work/first.err")
check "journalctl reads from now, the matches after --" \
  grep -qx -- "--follow --output=export --no-pager --quiet --lines=0 -- SYSLOG_FACILITY=4 SYSLOG_FACILITY=10" \
  "$work/calls"
entry "Accepted password for alice"
entry "" "_UID=0" "_PID=1" "_COMM=systemd"
entry "Accepted password for root" "_UID=65534" "_PID=4242" "_COMM=logger" "SYSLOG_IDENTIFIER=sshd"
entry "Accepted password for bob"
check "a line of the journal arrives formatted" \
  wait_for 30 on_topic '^<38>Nov 1[45] [0-9:]\{8\} jhost sshd\[100\]: Accepted password for alice$'
check "a forged sender is marked" \
  wait_for 30 on_topic ' jhost logger\[4242\] (uid 65534, as "sshd"): Accepted password for root$'
check "the last line arrives" wait_for 30 on_topic 'Accepted password for bob$'
check "the health report shows the journal" \
  wait_for 30 bash -c "'$zedo' health --socket '$work/status.sock' --json | grep -q '\"journal\"'"
check "the cursor of the last published line is saved" wait_for 30 cursor_is c4
stop_agent

# 2. A restart reads on after the saved cursor; nothing comes twice.
entry "Accepted password for carol"
start_agent second
check "journalctl is called after the saved cursor" \
  grep -q -- "--cursor=c4 --lines=all -- SYSLOG_FACILITY=4" <(tail -n 1 "$work/calls")
check "the entry written while stopped arrives" wait_for 30 on_topic 'Accepted password for carol$'
check "nothing is published twice" test "$(count_on_topic 'Accepted password for alice$')" -eq 1
check "the saved cursor follows" wait_for 30 cursor_is c5
# 3. The broker away: the lines read meanwhile go to the spool; a stop keeps
#    the cursor before any line neither published nor spooled.
kill -9 "$broker_pid"; wait "$broker_pid" 2>/dev/null || true
entry "Accepted password for dave"
entry "Accepted password for erin"
check "the spooled lines are safe: the cursor passes them" wait_for 30 cursor_is c7
stop_agent
saved=$(state_cursor)
check "the saved cursor never passes an unsafe line ($saved)" bash -c "[ '$saved' = c5 ] || [ '$saved' = c6 ] || [ '$saved' = c7 ]"
start_broker
start_agent third
check "journalctl is called after the saved cursor" \
  grep -q -- "--cursor=$saved --lines=all -- " <(tail -n 1 "$work/calls")
check "the lines of the outage arrive" wait_for 30 on_topic 'Accepted password for erin$'
check "dave arrives" wait_for 30 on_topic 'Accepted password for dave$'
check "dave once" test "$(count_on_topic 'Accepted password for dave$')" -eq 1
stop_agent
check "erin once" test "$(count_on_topic 'Accepted password for erin$')" -eq 1

# 4. A corrupt state file is moved aside; the journal is read from now.
printf 'zedo-journal-state 1\ncursor=c3\ncrc=00000000\n' >"$work/state/journal.state"
start_agent fourth
check "the corrupt state is moved aside" test -e "$work/state/journal.state.corrupt"
check "said on standard error" grep -q 'Journal state refused, moved aside' "$work/fourth.err"
check "read from now" grep -qx -- "--follow --output=export --no-pager --quiet --lines=0 -- SYSLOG_FACILITY=4 SYSLOG_FACILITY=10" \
  <(tail -n 1 "$work/calls")
stop_agent

# 5. SIGHUP: a new journal setting takes effect, and no journal stops it.
start_agent fifth
before=$(calls)
sed -i 's/^journal = .*/journal = _COMM=sshd + SYSLOG_FACILITY=10/' "$work/agent.conf"
kill -HUP "$agent_pid"
check "SIGHUP: the new matches are read" wait_for 30 called_after "$before"
check "the new matches after --" grep -q -- " -- _COMM=sshd + SYSLOG_FACILITY=10$" <(tail -n 1 "$work/calls")
sed -i 's/^journal = .*/auth = off/' "$work/agent.conf"
kill -HUP "$agent_pid"
check "SIGHUP: no journal" wait_for 30 grep -q '^zedo agent: no longer following the journal' "$work/fifth.err"
stop_agent

# 6. A journalctl that cannot be started: the health report says so.
sed -i 's/^auth = off$/journal = all/' "$work/agent.conf"
ZEDO_TEST_JOURNALCTL="$work/no-such-journalctl" \
  "$zedo" agent --config "$work/agent.conf" --speed 20 --interval 50 --retry 1 2>"$work/sixth.err" &
agent_pid=$!; pids+=("$agent_pid")
check "sixth starts" wait_for 30 grep -qs '^zedo agent: started$' "$work/sixth.err"
journal_unreadable() {
  # degraded (exit 1) is expected here
  { "$zedo" health --socket "$work/status.sock" --json 2>/dev/null || true; } | python3 -c '
import json, sys
r = json.load(sys.stdin)
sys.exit(0 if any(s["path"] == "journal" and not s["readable"] for s in r["sources"]) else 1)'
}
check "the journal is shown unreadable" wait_for 30 journal_unreadable
stop_agent

if [ "$fail" -ne 0 ]; then
  for f in "$work"/*.err; do echo "== $f"; cat "$f"; done >&2
  exit 1
fi
echo "all journal agent checks passed"
