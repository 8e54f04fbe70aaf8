#!/usr/bin/env bash
# How much of its topic zedo broker keeps, and that it says so: a topic
# within the bound is read back whole from the beginning; beyond it, the
# oldest records go, the rest is the unbroken newest part, and the broker
# names the first offset it kept when the drop happens and the count at its
# stop.
set -euo pipefail
zedo="${ZEDO_BUILD_DIR:?}/bin/zedo"
work=$(mktemp -d)
broker=""
cleanup() {
  [ -z "$broker" ] || kill -9 "$broker" 2>/dev/null || true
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
topic=topic_tav_nmlog_os
# Messages of 2 KB: a five-digit number, a dash, 2042 bytes of filler.
messages() {  # first, count
  awk -v first="$1" -v count="$2" 'BEGIN {
    pad = sprintf("%2042s", ""); gsub(/ /, "x", pad)
    for (i = first; i < first + count; i++) printf "%05d-%s\n", i, pad
  }'
}
produce() {  # first, count
  messages "$1" "$2" | kcat -P -b "$address:32018" -t "$topic" -p 0 2>"$work/produce.err"
}
# The topic from the beginning: offset and number of each message.
read_topic() {
  kcat -C -b "$address:32018" -t "$topic" -p 0 -o beginning -e -q -f '%o %s\n' 2>"$work/consume.err" |
    cut -c1-20 | sed 's/-x*$//'
}

check "the help says how much the topic keeps" \
  grep -q 'The topic keeps only its newest 5 MiB of records' <("$zedo" broker --help)

"$zedo" broker --address "$address" >"$work/broker.out" 2>"$work/broker.err" &
broker=$!
check "broker listens" wait_for 20 grep -q "^proxy $address:32018 broker " "$work/broker.out"
check "the start says how much the topic keeps" \
  grep -qx 'zedo broker: the topic keeps only its newest 5 MiB of records (at most 100000 record batches)' \
  "$work/broker.err"

# 1. 2,000 messages of 2 KB (4 MB) are within the bound: all read back.
produce 0 2000
read_topic >"$work/first"
check "2000 messages of 2 KB are all kept" \
  diff <(seq 0 1999 | awk '{printf "%d %05d\n", $1, $1}') "$work/first"
check "nothing is reported dropped yet" bash -c "! grep -q dropped '$work/broker.err'"

# 2. 1,000 more (6 MB in all): the oldest records go; what is left is the
# newest part without a gap, at least the bound less one produce batch.
produce 2000 1000
read_topic >"$work/second"
kept=$(wc -l <"$work/second")
oldest=$(awk 'NR == 1 {print $1}' "$work/second")
check "the newest records are kept in order, none missing" \
  diff <(seq "$oldest" 2999 | awk '{printf "%d %05d\n", $1, $1}') "$work/second"
check "older records were dropped (oldest kept: $oldest)" test "$oldest" -gt 0
check "about the bound is kept ($kept of 3000)" test "$kept" -ge 1500
check "the drop is reported with the oldest offset kept" wait_for 20 grep -qx \
  "zedo broker: the topic outgrew what it keeps (its newest 5 MiB): records before offset [0-9]* were dropped" \
  "$work/broker.err"

# 3. Down and up again (SIGUSR1, SIGUSR2) after the drop check has run: the
# check must not wait for the downed brokers and hold back the signal that
# brings them up. The pause lets a check fall due while they are down.
kill -USR1 "$broker"
check "SIGUSR1 takes the broker down" wait_for 20 grep -qx 'zedo broker: broker down' "$work/broker.err"
sleep 1.5
kill -USR2 "$broker"
check "SIGUSR2 brings it up again" wait_for 20 grep -qx 'zedo broker: broker up' "$work/broker.err"
check "the topic is read again after the broker came up" test "$(read_topic | wc -l)" -eq "$kept"

kill -TERM "$broker"
set +e; wait "$broker"; status=$?; set -e
broker=""
check "broker ends 0 on SIGTERM" test "$status" -eq 0
check "the stop counts the records dropped" grep -qx \
  "zedo broker: $oldest records were dropped, the oldest first, to keep the newest 5 MiB" "$work/broker.err"
[ "$fail" -eq 0 ] || { cat "$work/broker.err" "$work/produce.err" "$work/consume.err" >&2; }
exit $fail
