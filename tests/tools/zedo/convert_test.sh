#!/usr/bin/env bash
# zedo convert: one output line per input line (empty when the event is
# refused), logs on standard error, settings from --config and --set.
set -euo pipefail
zedo="${ZEDO_BUILD_DIR:?}/bin/zedo"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
check() {  # description, expected, actual
  if [ "$2" != "$3" ]; then
    printf 'FAIL: %s\n--- expected\n%s\n--- actual\n%s\n' "$1" "$2" "$3" >&2
    fail=1
  fi
}

webshell='{"eventType":"webshell","eventTime":"2026-01-01 00:00:00","eventContent":{"path":"/w","context":1}}'
rootkit='{"eventType":"rootkit","eventTime":"2026-01-01 00:00:00","eventContent":{"name":"r"}}'
envelope() {  # events, producer, source, sourceType
  printf '{"eventCategory":"2016","events":[%s],"producer":"%s","source":"%s","sourceType":"%s"}' "$1" "$2" "$3" "$4"
}
webshell_out='{"context":1,"eventType":"Webshell attack","evidence":{"context":1},"level":"Major","occurTime":1767225600000,"path":"/w","result":"Success"}'
rootkit_out='{"eventType":"Rootkit attack","evidence":null,"level":"Major","occurTime":1767225600000,"result":"Success","rootkitName":"r"}'

# Standard input: a refused empty line and a refused text keep their places;
# the last line counts without its line feed.
printf '%s\n\njunk\n%s' "$webshell" "$rootkit" >"$tmp/events"
status=0
"$zedo" convert --set productname=P --set producttype=T --set nodemgrip=N <"$tmp/events" \
  >"$tmp/out" 2>"$tmp/err" || status=$?
check "exit status" 0 "$status"
check "one line per input line" "$(envelope "$webshell_out" N P T)


$(envelope "$rootkit_out" N P T)" "$(cat "$tmp/out")"
check "line count" 4 "$(wc -l <"$tmp/out")"
grep -qF 'Parse event message to json failed.[message=junk]' "$tmp/err" || { echo "FAIL: refusal not logged" >&2; fail=1; }

# A file argument, settings from the file, --set over the file.
printf '[agent]\nproductname = FromFile\nproducttype = hids\nnodemgrip = 10.0.0.1\n' >"$tmp/agent.ini"
printf '%s\n' "$rootkit" >"$tmp/one"
out=$("$zedo" convert --log-level error --config "$tmp/agent.ini" --set nodemgrip=10.9.9.9 "$tmp/one")
check "settings file and --set" "$(envelope "$rootkit_out" 10.9.9.9 FromFile hids)" "$out"

# Empty input: no output, success.
out=$("$zedo" convert </dev/null)
check "empty input" "" "$out"

# A file that cannot be read, or two files, is an error with nothing written.
status=0
out=$("$zedo" convert "$tmp/missing" 2>/dev/null) || status=$?
check "missing file status" 2 "$status"
check "missing file output" "" "$out"
status=0
"$zedo" convert "$tmp/one" "$tmp/one" >/dev/null 2>&1 || status=$?
check "two files" 2 "$status"
exit $fail
