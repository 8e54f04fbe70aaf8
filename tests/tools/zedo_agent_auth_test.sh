#!/usr/bin/env bash
# auth = auto takes the authentication events wherever the host keeps them:
# the first authentication log that exists (auth.log, else secure) is
# followed besides the setting follow, or else the journal's auth
# facilities are read; auth = off takes none. zedo health says which.
# ZEDO_TEST_AUTH_LOGS stands in for /var/log/auth.log and /var/log/secure.
set -euo pipefail
zedo="${ZEDO_BUILD_DIR:?}/bin/zedo"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
[ -n "${KEEP:-}" ] && trap - EXIT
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
address="127.$(( ($$ >> 16) % 200 + 20 )).$(( ($$ >> 8) & 255 )).$(( $$ % 250 + 2 ))"
on_topic() { kcat -C -u -b "$address:32018" -t topic_tav_nmlog_os -e -q -f '%s\n' 2>/dev/null | grep -q -- "$1"; }
"$zedo" broker --address "$address" --port 32018 >"$work/broker.out" 2>/dev/null &
pids+=($!)
check "the broker listens" wait_for 30 grep -q "^proxy $address:32018 " "$work/broker.out"

# A journal of one authentication entry, then silence.
cat >"$work/journalctl" <<'FAKE'
#!/bin/sh
printf '__CURSOR=c1\n__REALTIME_TIMESTAMP=1700000000000000\n_HOSTNAME=h\nSYSLOG_FACILITY=4\nPRIORITY=6\n_UID=0\n_PID=7\n_COMM=sshd\nSYSLOG_IDENTIFIER=sshd\nMESSAGE=from-the-journal\n\n'
exec sleep 3600
FAKE
chmod +x "$work/journalctl"
export ZEDO_TEST_JOURNALCTL="$work/journalctl" ZEDO_TEST_AUTH_LOGS="$work/auth.log $work/secure"

: >"$work/empty.conf"
agent_pid=""
# case name, auth setting, expected "auth" of the health report
run_case() {
  local name=$1 auth=$2 want=$3
  "$zedo" agent --config "$work/empty.conf" --set mqproxyip="$address" --set statedir="$work/state-$name" --set auth="$auth" \
    --set statussocket="$work/$name.sock" --speed 20 --interval 50 --retry 1 2>"$work/$name.err" &
  agent_pid=$!; pids+=("$agent_pid")
  check "$name: starts" wait_for 30 grep -qs '^zedo agent: started$' "$work/$name.err"
  check "$name: health says auth $want" wait_for 30 sh -c \
    "'$zedo' health --json --socket '$work/$name.sock' | grep -qF '\"auth\":\"$want\"'"
}
stop_agent() { kill -TERM "$agent_pid"; wait "$agent_pid" || true; }

: >"$work/secure"
run_case secure auto "$work/secure"
echo "secure-line" >>"$work/secure"
check "secure: its lines are published" wait_for 30 on_topic secure-line
stop_agent

: >"$work/auth.log"
run_case authlog auto "$work/auth.log"
check "authlog: said at the start" grep -q "authentication log $work/auth.log is followed" "$work/authlog.err"
echo "auth-line" >>"$work/auth.log"
check "authlog: its lines are published" wait_for 30 on_topic auth-line
stop_agent

rm "$work/auth.log" "$work/secure"
run_case journal auto journal
check "journal: the journal's entry is published" wait_for 30 on_topic from-the-journal
stop_agent

run_case off off off
stop_agent
exit $fail
