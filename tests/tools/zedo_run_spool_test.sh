#!/usr/bin/env bash
# zedo run with a spool, zedo broker as a process of its own, zedo run
# --follow as the agent's whole path, its stop on a signal, and topic
# messages shown on a terminal.
set -euo pipefail
zedo="${ZEDO_BUILD_DIR:?}/bin/zedo"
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
# A loopback address of this test alone.
address="127.$(( ($$ >> 16) % 200 + 20 )).$(( ($$ >> 8) & 255 )).$(( $$ % 250 + 2 ))"
topic() { kcat -C -b "$address:32018" -t topic_tav_nmlog_os -e -q -f '%s\n' 2>/dev/null; }

# 1. What a run could not send is kept in the spool and published once, in
# push order, by the next run.
printf 'first-1\nfirst-2\n' >"$work/first.txt"
printf 'second-1\n' >"$work/second.txt"
set +e
"$zedo" run --syslog "$work/first.txt" --spool "$work/spool" --proxy 127.255.255.2 --log-level info \
  >/dev/null 2>"$work/err1"
status=$?
segment_mode=$(stat -c %a "$work/spool/syslog.0000000000000001.seg")
"$zedo" run --syslog "$work/second.txt" --spool "$work/spool" --speed 50 --timeout 60 --log-level error \
  >"$work/out2" 2>"$work/err2"
status2=$?
set -e
check "failed start exits 1" test "$status" -eq 1
check "the stop keeps the queue" grep -q 'Send queue is kept in the spool at stop.\[queue=syslog, kept=2\]' "$work/err1"
check "spool directory 0700" test "$(stat -c %a "$work/spool")" = 700
check "spool segment 0600" test "$segment_mode" = 600
check "nothing left to keep: no segment" test -z "$(ls "$work/spool" | grep '\.seg$')"
check "next run exits 0" test "$status2" -eq 0
check "restored first, each once, in order" test "$(cat "$work/out2")" = $'first-1\nfirst-2\nsecond-1'
check "totals count spooled and restored" \
  grep -q 'syslog published=3 retries=0 undeliverable=0 overflow=0 spooled=1 restored=2 corrupt-skipped=0' "$work/err2"

# The stand-in's settings file sets the spool too.
printf '[agent]\nspooldir=%s\n' "$work/spool-from-file" >"$work/agent.ini"
"$zedo" run --config "$work/agent.ini" --syslog "$work/second.txt" --speed 50 --timeout 60 --log-level error \
  >/dev/null 2>&1
check "settings file sets spooldir" test -f "$work/spool-from-file/spool.lock"

# 2. --follow against a broker that is not there yet: the start is tried
# again until the broker is up; lines appended meanwhile go through the
# spool; a Kafka client reads them from zedo broker's topic.
: >"$work/app.log"
"$zedo" run --follow "$work/app.log" --spool "$work/spool2" --proxy "$address" --interval 50 --retry 1 \
  --speed 20 --log-level error >/dev/null 2>"$work/follow.err" &
runner=$!; pids+=("$runner")
check "the failed start is said" wait_for 30 grep -q 'trying the start again every 1 s' "$work/follow.err"
for i in $(seq 1 20); do echo "line-$i" >>"$work/app.log"; done
check "lines are spooled while the broker is down" wait_for 10 grep -q ' 20 pushed, 0 published' "$work/follow.err"
"$zedo" broker --address "$address" >"$work/broker.out" 2>"$work/broker.err" &
broker=$!; pids+=("$broker")
check "broker listens" wait_for 10 grep -q "^proxy $address:32018 broker " "$work/broker.out"
check "the start succeeds later" wait_for 30 grep -q 'BaseCommStart succeeded at attempt' "$work/follow.err"
for i in $(seq 21 30); do echo "line-$i" >>"$work/app.log"; done
expected=$(seq 1 30 | sed 's/^/line-/')
check "every line on the topic, in order" wait_for 30 bash -c "[ \"\$(kcat -C -b '$address:32018' -t topic_tav_nmlog_os -e -q -f '%s\n' 2>/dev/null)\" = '$expected' ]"
kill -TERM "$runner"
set +e; wait "$runner"; status=$?; set -e
check "SIGTERM exits 143" test "$status" -eq 143
check "SIGTERM prints the totals" grep -q '^zedo run: totals: .*syslog published=30 ' "$work/follow.err"
check "SIGTERM says so" grep -q 'zedo run: stopped by SIGTERM' "$work/follow.err"
kill -TERM "$broker"
set +e; wait "$broker"; status=$?; set -e
check "broker ends 0 on SIGTERM" test "$status" -eq 0
check "broker refuses a non-loopback address" bash -c "! '$zedo' broker --address 10.1.2.3 2>/dev/null"

# 3. SIGINT stops the library too (exit 130), with the embedded Kafka.
: >"$work/b.log"
"$zedo" run --follow "$work/b.log" --interval 50 --speed 20 --log-level error >"$work/int.out" 2>"$work/int.err" &
runner=$!; pids+=("$runner")
check "follows" wait_for 30 grep -q 'following' "$work/int.err"
echo one >>"$work/b.log"
check "published" wait_for 30 grep -q ' 1 published, 0 refused' "$work/int.err"
kill -INT "$runner"
set +e; wait "$runner"; status=$?; set -e
check "SIGINT exits 130" test "$status" -eq 130
check "SIGINT prints the totals" grep -q '^zedo run: totals: ' "$work/int.err"
check "the topic after a SIGINT" test "$(cat "$work/int.out")" = one

# 4. On a terminal, control characters are escaped as the logger escapes
# them; to a file they stay byte-exact.
printf 'plain\nred \033[31mtext\a\r\n' >"$work/ctl.txt"
"$zedo" run --syslog "$work/ctl.txt" --speed 50 --timeout 60 --log-level error >"$work/ctl.out" 2>/dev/null
check "to a file byte-exact" cmp -s "$work/ctl.out" "$work/ctl.txt"
script -qec "'$zedo' run --syslog '$work/ctl.txt' --speed 50 --timeout 60 --log-level error 2>/dev/null" /dev/null \
  >"$work/tty.out"
check "on a terminal escaped" grep -qF 'red \x1b[31mtext\x07\r' "$work/tty.out"
check "no raw escape on the terminal" bash -c "! grep -q $'\033' '$work/tty.out'"

[ "$fail" -eq 0 ] || { cat "$work/follow.err" "$work/int.err" >&2; }
exit $fail
