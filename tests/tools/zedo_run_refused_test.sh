#!/usr/bin/env bash
# zedo run with a line Kafka can never take: it is discarded and said so,
# the lines behind it are published in order, and the totals at the end
# count every outcome.
set -euo pipefail
zedo="${ZEDO_BUILD_DIR:?}/bin/zedo"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
check() {  # description, command...
  local what=$1; shift
  if ! "$@"; then echo "FAILED: $what" >&2; fail=1; fi
}

{
  echo small-1
  head -c 2000000 /dev/zero | tr '\0' x
  echo
  echo small-2
  echo small-3
} >"$work/syslog.txt"
set +e
"$zedo" run --syslog "$work/syslog.txt" --speed 50 --timeout 60 --log-level error >"$work/out" 2>"$work/err"
status=$?
set -e
check "exit 0" test "$status" -eq 0
check "the small lines, in order" test "$(cat "$work/out")" = $'small-1\nsmall-2\nsmall-3'
check "progress counts the refused line apart" grep -q '3 published, 1 refused, of 4' "$work/err"
check "the large line is logged as discarded" \
  grep -q 'Kafka refused the message for good, discard it.\[queue=syslog, size=2000000\]' "$work/err"
check "totals on stderr" grep -qx 'zedo run: totals: event published=0 retries=0 undeliverable=0 adapter-refused=0 repeats=0 overflow=0 spooled=0 restored=0 corrupt-skipped=0; syslog published=3 retries=0 undeliverable=1 overflow=0 spooled=0 restored=0 corrupt-skipped=0' "$work/err"
[ "$fail" -eq 0 ] || cat "$work/err" >&2
exit $fail
