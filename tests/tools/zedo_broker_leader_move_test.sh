#!/usr/bin/env bash
# Publishing while the partition's leader moves, as at every rolling restart
# of a cluster: `zedo broker --brokers 3 --move-leader-every 1` moves the
# leader round three brokers every second while `zedo run` publishes 5,000
# items (events and syslog lines) through the library. Every item must be in
# the topic exactly once, each queue's items in the order pushed. Also: the
# leader goes round the brokers in turn, and SIGURG moves it on demand.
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
# Two loopback addresses of this test alone.
base="127.$(( ($$ >> 16) % 200 + 20 )).$(( ($$ >> 8) & 255 ))"
address="$base.$(( $$ % 125 * 2 + 2 ))"
signalled="$base.$(( $$ % 125 * 2 + 3 ))"
topic=topic_tav_nmlog_os
moves() { grep -c ' is now broker ' "$1" || true; }

# 1,250 events and 1,250 syslog lines per run, numbered across both runs: a
# run pushes everything before it starts, and a queue holds 2,000 items.
runs=2
per_run=1250
for ((r = 0; r < runs; r++)); do
  awk -v first=$((r * per_run + 1)) -v count=$per_run 'BEGIN {
    for (i = first; i < first + count; i++)
      printf "{\"eventType\":\"webshell\",\"eventTime\":\"2024-05-06T07:10:11Z\",\"eventContent\":{\"path\":\"/w/e%05d.php\",\"context\":\"x\"}}\n", i
  }' >"$work/events.$r"
  awk -v first=$((r * per_run + 1)) -v count=$per_run \
    'BEGIN { for (i = first; i < first + count; i++) printf "s%05d syslog line\n", i }' >"$work/syslog.$r"
done
total=$((runs * per_run * 2))

"$zedo" broker --address "$address" --brokers 3 --move-leader-every 1 >"$work/broker.out" 2>"$work/broker.err" &
broker=$!
pids+=("$broker")
listening() {  # a broker that ended will never listen: the test stops there
  grep -Eq "^proxy $address:32018 broker [0-9.]+:[0-9]+,[0-9.]+:[0-9]+,[0-9.]+:[0-9]+\$" "$work/broker.out" && return 0
  kill -0 "$broker" 2>/dev/null && return 1
  wait "$broker" && status=0 || status=$?
  echo "FAILED: the broker of 3 ended (status $status) before it listened" >&2
  cat "$work/broker.err" >&2
  exit 1
}
if ! wait_for 30 listening; then
  echo "FAILED: the broker of 3 did not say where it listens within 30 s" >&2
  cat "$work/broker.out" "$work/broker.err" >&2
  exit 1
fi
check "the start names 3 brokers and the moves" grep -Eq \
  "^zedo broker: 3 brokers at [0-9.:,]+, the topic replicated to each, partition 0 led by broker 1; the leader moves on SIGURG and every 1 s\$" \
  "$work/broker.err"

# The bucket lets at most --speed items a second through, so each run lasts
# at least 2500/500 = 5 s: the leader moves several times under it.
for ((r = 0; r < runs; r++)); do
  before=$(moves "$work/broker.err")
  set +e
  "$zedo" run --proxy "$address" --events "$work/events.$r" --syslog "$work/syslog.$r" --speed 500 \
    --timeout 150 --log-level error >"$work/run.$r.out" 2>"$work/run.$r.err"
  status=$?
  set -e
  after=$(moves "$work/broker.err")
  check "run $r publishes all it pushed (exit $status)" test "$status" -eq 0
  check "the leader moved during run $r ($before before, $after after)" test $((after - before)) -ge 2
done

# The topic, read until all the items are there (the leader still moves
# under the reader, so a read may end short and is made again).
read_topic() {
  timeout 60 kcat -C -b "$address:32018" -t "$topic" -p 0 -o beginning -e -q \
    -X fetch.error.backoff.ms=10 -X topic.metadata.refresh.fast.interval.ms=20 -f '%s\n' \
    >"$work/topic" 2>"$work/consume.err" || true
  [ "$(wc -l <"$work/topic")" -ge "$total" ]
}
check "the topic holds $total records within 120 s" wait_for 120 read_topic
check "exactly $total records" test "$(wc -l <"$work/topic")" -eq "$total"
check "every event once, in the order pushed" \
  diff <(seq -f 'e%05g' 1 $((runs * per_run))) <(grep -o '/w/e[0-9]*\.php' "$work/topic" | grep -o 'e[0-9]*')
check "every syslog line once, in the order pushed" \
  diff <(seq -f 's%05g syslog line' 1 $((runs * per_run))) <(grep '^s[0-9]' "$work/topic")

# The leader goes round the three brokers in turn.
check "moves go 2, 3, 1, 2, ..." bash -c "grep -o 'is now broker [0-9]*' '$work/broker.err' | awk '
  { want = NR % 3 + 1; if (\$4 != want) { print \"move \" NR \" to \" \$4 \", want \" want; exit 1 } }'"

# SIGURG moves the leader of a broker without a schedule; the default of
# one broker says nothing of brokers at its start.
"$zedo" broker --address "$signalled" --brokers 2 >"$work/signalled.out" 2>"$work/signalled.err" &
signalled_pid=$!
pids+=("$signalled_pid")
check "the broker of 2 starts" wait_for 30 grep -q "^zedo broker: 2 brokers at .* the leader moves on SIGURG\$" \
  "$work/signalled.err"
kill -URG "$signalled_pid"
check "SIGURG moves the leader to broker 2" wait_for 30 grep -qx \
  "zedo broker: the leader of $topic partition 0 is now broker 2" "$work/signalled.err"
kill -URG "$signalled_pid"
check "a second SIGURG moves it back to broker 1" wait_for 30 grep -qx \
  "zedo broker: the leader of $topic partition 0 is now broker 1" "$work/signalled.err"
check "no move without a signal" test "$(moves "$work/signalled.err")" -eq 2

for p in "${pids[@]}"; do kill -TERM "$p"; done
for p in "${pids[@]}"; do
  set +e; wait "$p"; status=$?; set -e
  check "broker $p ends 0 on SIGTERM" test "$status" -eq 0
done
pids=()
if [ "$fail" -ne 0 ]; then
  for f in broker.err run.0.err run.1.err consume.err signalled.err; do
    echo "--- $f" >&2; tail -n 20 "$work/$f" >&2 || true
  done
fi
exit $fail
