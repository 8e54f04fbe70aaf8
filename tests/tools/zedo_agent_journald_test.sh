#!/usr/bin/env bash
# zedo agent follows a real journal: a systemd-journald of the test's own,
# started in a mount namespace with a tmpfs on /run, so that the standard
# paths (/run/systemd/journal, /run/log/journal) are the test's and the
# agent's journalctl reads this journal with no setting of ours. Nothing
# outside the namespace sees it; the journal is volatile, /var/log/journal
# is left alone.
#  (d) a line that another user logs as sshd is shipped marked as theirs;
#  (a) 5,000 auth lines, a rotation and a kill -9 of the agent among them:
#      each arrives, in order; after a SIGTERM restart nothing comes twice;
#  (c) the agent's journalctl killed (-9): started again, nothing lost;
#  (b) the journal vacuumed while the agent is stopped: the entries removed
#      unread are counted (the log, the health report), and the first entry
#      left is still read.
# Skipped (77) when not root, or when journald cannot start here.
set -euo pipefail
build="${ZEDO_BUILD_DIR:?}"
zedo="$build/bin/zedo"
skip() { echo "skipped: $*"; exit 77; }

if [ -z "${ZEDO_JOURNALD_NAMESPACE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "a journald of the test's own needs root"
  for tool in unshare logger journalctl kcat python3; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
  done
  [ -x /lib/systemd/systemd-journald ] || skip "/lib/systemd/systemd-journald is missing"
  unshare -m true 2>/dev/null || skip "no mount namespace can be made here"
  ZEDO_JOURNALD_NAMESPACE=1 exec unshare -m --propagation private bash "$0" "$@"
fi

# In the namespace: /run is the test's own.
mount -t tmpfs -o size=1g,mode=0755 tmpfs /run || skip "no tmpfs can be mounted on /run"
mkdir -p /run/systemd/journal /run/systemd/journald.conf.d /run/log/journal
# Volatile, no kernel messages, no rate limit, files too large to rotate or
# be vacuumed by themselves: only the test rotates and vacuums.
cat >/run/systemd/journald.conf.d/zedo-test.conf <<'CONF'
[Journal]
Storage=volatile
ReadKMsg=no
RateLimitIntervalSec=0
RuntimeMaxUse=512M
RuntimeMaxFileSize=128M
RuntimeKeepFree=0
ForwardToSyslog=no
ForwardToWall=no
ForwardToConsole=no
CONF
unset ZEDO_TEST_JOURNALCTL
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
  local limit=$(( $1 * 10 )) i; shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}

/lib/systemd/systemd-journald >"$work/journald.out" 2>&1 &
journald=$!; pids+=("$journald")
journald_ready() {
  [ -S /run/systemd/journal/dev-log ] && [ -S /run/systemd/journal/io.systemd.journal ] &&
    journalctl -q --no-pager -n 1 >/dev/null 2>&1
}
if ! wait_for 20 journald_ready; then
  cat "$work/journald.out"
  skip "systemd-journald did not start here"
fi
log() { logger -u /run/systemd/journal/dev-log "$@"; }

base="127.$(( ($$ >> 16) % 200 + 20 )).$(( ($$ >> 8) & 255 ))"
a1="$base.$(( $$ % 120 + 2 ))"
"$zedo" broker --address "$a1" --port 32018 >"$work/broker.out" 2>/dev/null &
pids+=($!)
check "the broker listens" wait_for 30 grep -q "^proxy $a1:32018 " "$work/broker.out"
kcat -C -u -b "$a1:32018" -t topic_tav_nmlog_os -o beginning -q -f '%s\n' >"$work/topic" 2>/dev/null &
pids+=($!)

# The lines of a prefix on the topic, as numbers in the order received.
numbers() { grep -o ": $1-[0-9]*$" "$work/topic" | sed "s/^: $1-//" || true; }
distinct() { numbers "$1" | sort -u | wc -l; }
arrived() { [ "$(distinct "$1")" -ge "$2" ]; }
all_once() { [ "$(numbers "$1" | wc -l)" -eq "$2" ] && [ "$(distinct "$1")" -eq "$2" ]; }
# Each of 1..N, and each first arrival after those before it.
in_order() { numbers "$1" | awk -v n="$2" '!seen[$1]++ { if ($1 != ++k) bad = 1 } END { exit bad || k != n }'; }

: >"$work/empty.conf"
agent_pid=""
start_agent() {  # name
  "$zedo" agent --config "$work/empty.conf" --set "mqproxyip=$a1" --set "statedir=$work/state" \
    --set "statussocket=$work/status.sock" --set follow= --set journal=auth --set auth=off \
    --speed 1000 --interval 50 --retry 1 2>"$work/$1.err" &
  agent_pid=$!; pids+=("$agent_pid")
  check "$1 starts" wait_for 30 grep -qs '^zedo agent: started$' "$work/$1.err"
}
stop_agent() {
  kill -TERM "$agent_pid"
  local code=0
  wait "$agent_pid" || code=$?
  check "SIGTERM ends the agent with 0" test "$code" -eq 0
}
health() {  # python condition on the report r
  { "$zedo" health --socket "$work/status.sock" --json 2>/dev/null || true; } >"$work/health.json"
  python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); sys.exit(0 if eval(sys.argv[2]) else 1)' \
    "$work/health.json" "$1" 2>/dev/null
}
settled() { health "r['queues']['syslog']['queued'] == 0"; }
follower() {  # the pid of the agent's journalctl --follow
  local p
  for p in $(pgrep -P "$agent_pid" -x journalctl); do
    tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline" | grep -q -- ' --follow ' && { echo "$p"; return 0; }
  done
  return 1
}
probed=0
probe_arrives() {  # a new probe line, and whether one arrived: the agent reads the journal from now on
  probed=$((probed + 1))
  log -p auth.info -t zedo-test "probe-$probed"
  wait_for 1 arrived probe 1
}
seqnum() { sed -n 's/.*;i=\([0-9a-f]*\);.*/\1/p' <<<"$1"; }

# (d) A line logged as sshd by nobody is shipped as nobody's.
start_agent first
check "the agent reads the journal" wait_for 30 probe_arrives
forged='Accepted password for root from 203.0.113.9 port 22 ssh2'
setpriv --reuid=65534 --regid=65534 --clear-groups logger -u /run/systemd/journal/dev-log -p auth.info -t sshd "$forged"
check "the forged line arrives" wait_for 30 grep -q -- "$forged\$" "$work/topic"
check "marked as nobody's, claiming sshd" \
  grep -Eq " (logger|\?)\[[0-9]+\] \(uid 65534, as \"sshd\"\): $forged\$" "$work/topic"
check "never as sshd's own line" bash -c "! grep -Eq ' sshd\[[0-9]+\]: $forged\$' '$work/topic'"

# (a) 5,000 lines, a kill -9 of the agent and a rotation among them.
seq -f 'a-%g' 1 2500 | log -p auth.info -t zedo-test
check "the first lines arrive" wait_for 30 arrived a 500
kill -9 "$agent_pid"; wait "$agent_pid" 2>/dev/null || true
journalctl --rotate
seq -f 'a-%g' 2501 5000 | log -p authpriv.info -t zedo-test
check "the journal holds the 5,000 lines" \
  test "$(journalctl -q --no-pager -o cat SYSLOG_IDENTIFIER=zedo-test | grep -c '^a-')" -eq 5000
start_agent second
check "every line arrives after the kill -9" wait_for 60 arrived a 5000
check "each first arrival in order" in_order a 5000
check "all published" wait_for 30 settled
stop_agent
before=$(numbers a | wc -l)
start_agent third
log -p auth.info -t zedo-test "a-mark"
check "the agent reads on after SIGTERM" wait_for 30 grep -q ': a-mark$' "$work/topic"
check "nothing came twice after SIGTERM" test "$(numbers a | wc -l)" -eq "$before"

# (c) The agent's journalctl killed among 1,000 lines.
seq -f 'c-%g' 1 1000 | log -p auth.info -t zedo-test
check "the first c lines arrive" wait_for 30 arrived c 100
child=$(follower || true)
check "journalctl follows" test -n "$child"
[ -z "$child" ] || kill -9 "$child"
restarted() { local now; now=$(follower) && [ "$now" != "$child" ]; }
check "journalctl is started again" wait_for 30 restarted
check "every c line arrives, once" wait_for 30 all_once c 1000
check "said that it ended" grep -q 'Journal reader ended, it is started again' "$work/third.err"
check "nothing counted as removed" bash -c "! grep -q 'removed before' '$work/third.err'"
check "all published" wait_for 30 settled
stop_agent

# (b) Rotated and vacuumed while the agent is stopped: what was unread is
#     gone, counted; the entries after it are read.
saved=$(sed -n 's/^cursor=//p' "$work/state/journal.state")
check "a cursor is saved" test -n "$saved"
seq -f 'b-%g' 1 300 | log -p auth.info -t zedo-test
seq -f 'other-%g' 1 100 | log -p user.info -t zedo-test
journalctl --rotate
journalctl --vacuum-files=1 2>"$work/vacuum.out"
check "the vacuum removed the files" grep -q 'Deleted archived journal' "$work/vacuum.out"
seq -f 'kept-%g' 1 5 | log -p auth.info -t zedo-test
oldest=$(journalctl -q --no-pager -o export | sed -n '0,/^__CURSOR=/s/^__CURSOR=//p')
removed=$(( 16#$(seqnum "$oldest") - 16#$(seqnum "$saved") - 1 ))
check "at least the 400 lines written are gone ($removed)" test "$removed" -ge 400
start_agent fourth
check "the entries left arrive, the first one too" wait_for 30 all_once kept 5
check "no removed line arrives" test "$(distinct b)" -eq 0
check "the loss is logged once, with its count" test "$(grep -cF \
  "ERROR [file] Journal entries were removed before they could be read, any of them may have matched.[removed=$removed, after=$saved]" \
  "$work/fourth.err")" -eq 1
check "the health report counts it" wait_for 30 health \
  "any(s['path'] == 'journal' and s['lost'] == $removed for s in r['sources'])"
stop_agent

if [ "$fail" -ne 0 ]; then
  for f in "$work"/*.err; do echo "== $f"; tail -n 30 "$f"; done >&2
  exit 1
fi
echo "all journald agent checks passed"
