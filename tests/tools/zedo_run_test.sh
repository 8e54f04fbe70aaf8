#!/usr/bin/env bash
# zedo run as the host agent: what reaches the embedded Kafka's topic, the
# repeat filter on the way, and the exit codes.
set -euo pipefail
zedo="${ZEDO_BUILD_DIR:?}/bin/zedo"
examples="${ZEDO_SOURCE_DIR:?}/examples"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
check() {  # description, command...
  local what=$1; shift
  if ! "$@"; then echo "FAILED: $what" >&2; fail=1; fi
}

# The samples: one envelope per accepted event (the refused one is missing),
# then the syslog lines, each queue in its own order.
"$zedo" run --events "$examples/events.jsonl" --syslog "$examples/syslog.txt" --speed 50 --timeout 60 \
  --log-level error >"$work/out" 2>"$work/err"
check "samples exit 0" test $? -eq 0
check "8 envelopes" test "$(grep -c '^{"eventCategory":"2016","events":' "$work/out")" -eq 8
check "syslog lines as pushed, in order" diff <(grep -v '^{' "$work/out") "$examples/syslog.txt"
expected_types=$'Unauthorized root user\nRootkit attack\nWebshell attack\nReverse shell attack\nShell file tampering\nKey file tampering\nProcess privilege escalation\nFile privilege escalation\nFile privilege escalation\nFile privilege escalation'
check "event types in push order" test "$(grep '^{' "$work/out" | jq -r '.events[].eventType')" = "$expected_types"
check "refused event never published" bash -c "! grep -q usb-device '$work/out'"
check "progress on stderr" grep -q "12 published, 1 refused, of 13" "$work/err"

# The repeat filter: equal contents within a minute go out once.
cat >"$work/repeats.jsonl" <<'JSON'
{"eventType":"webshell","eventTime":"2024-05-06T07:10:11Z","eventContent":{"path":"/a.php","context":"x"}}
{"eventType":"webshell","eventTime":"2024-05-06T07:10:12Z","eventContent":{"context":"x","path":"/a.php"}}
{"eventType":"webshell","eventTime":"2024-05-06T07:10:13Z","eventContent":{"path":"/b.php","context":"x"}}
not json
JSON
"$zedo" run --events "$work/repeats.jsonl" --minute-limit --speed 50 --timeout 60 --log-level error \
  >"$work/out" 2>"$work/err"
check "minute limit exit 0" test $? -eq 0
check "minute limit lets two contents through" test "$(jq -r '.events[0].path' "$work/out" | tr '\n' ' ')" = "/a.php /b.php "

# Exit codes: a library that cannot be loaded is an I/O error; a proxy with
# nothing behind it makes the start fail.
set +e
"$zedo" run --library "$work/none.so" --syslog "$examples/syslog.txt" --log-level error >/dev/null 2>&1
check "missing library exits 2" test $? -eq 2
"$zedo" run --events "$work/missing.jsonl" --log-level error >/dev/null 2>&1
check "missing events file exits 2" test $? -eq 2
"$zedo" run --speed fast >/dev/null 2>&1
check "bad speed exits 2" test $? -eq 2
"$zedo" run --proxy 127.255.255.2 --syslog "$examples/syslog.txt" --timeout 30 --log-level error >"$work/out" 2>&1
check "unreachable proxy exits 1" test $? -eq 1
check "unreachable proxy says why" grep -q "BaseCommStart failed" "$work/out"
exit $fail
