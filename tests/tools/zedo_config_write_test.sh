#!/usr/bin/env bash
# zedo config on files from outside: refused items, concurrent writers in
# separate processes, and paths that are no regular file.
set -uo pipefail
zedo="$ZEDO_BUILD_DIR/bin/zedo"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
passes=0
check() {  # description, command...
  local what=$1; shift
  if "$@"; then passes=$((passes + 1)); else echo "FAIL: $what" >&2; failures=$((failures + 1)); fi
}

ini="$work/agent.ini"
before=$'[agent]\nproductname=hids\n'
printf '%s' "$before" >"$ini"

# ---- refused items: exit 1, the library's message on stderr, file untouched
refused() {  # description, section, key, value, expected stderr text
  local what=$1 section=$2 key=$3 value=$4 message=$5
  "$zedo" config set "$ini" "$section" "$key" "$value" >"$work/out" 2>"$work/err"
  check "$what exits 1" [ $? -eq 1 ]
  check "$what names the item on stderr" grep -qF -- "$message" "$work/err"
  check "$what leaves the file" [ "$(cat "$ini")" = "$(printf '%s' "$before")" ]
}
refused "line feed in value" agent productname $'hids\nmqproxyip=203.0.113.66' \
  "config item refused.[filePath=$ini][section=agent][key=productname][reason=line break in value]"
refused "key that is a header" agent '[agent]' v \
  "config item refused.[filePath=$ini][section=agent][key=[agent]][reason=key starts with []"
refused "key holding =" agent 'a=b' v "config item refused.[filePath=$ini][section=agent][key=a=b][reason=key holds =]"
refused "section holding ]" 'a]b' k v "config item refused.[filePath=$ini][section=a]b][key=k][reason=section holds ]]"
refused "empty section" '' mqproxyip 6.6.6.6 \
  "config item refused.[filePath=$ini][section=][key=mqproxyip][reason=empty section]"
refused "key that is a comment" agent '#k' v "config item refused.[filePath=$ini][section=agent][key=#k][reason=key starts with #]"
refused "value of 1100 bytes" agent k "$(printf '%01100d' 0)" \
  "config item refused.[filePath=$ini][section=agent][key=k][reason=line too long]"
check "mqproxyip was not injected" bash -c "! '$zedo' config get '$ini' agent mqproxyip >/dev/null 2>&1"

# ---- a zero byte elsewhere in the file is kept, and so are the keys after it
printf '[a]\nx=1\n#\0\n[b]\ny=2\n' >"$work/zero.ini"
"$zedo" config set "$work/zero.ini" a x 3 2>/dev/null
check "set beside a zero byte exits 0" [ $? -eq 0 ]
check "the zero byte is kept" cmp -s "$work/zero.ini" <(printf '[a]\nx=3\n#\0\n[b]\ny=2\n')
rm -f "$work/zero.ini"

# ---- a reader's lock on the directory or the file does not hold up a write --
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && command -v flock >/dev/null; then
  chmod 755 "$work"
  chmod 644 "$ini"
  # The locks are held for 4 s, longer than the set may take.
  setpriv --reuid=65534 --regid=65534 --clear-groups flock -s "$work" flock -s "$ini" sleep 4 </dev/null \
    >/dev/null 2>&1 &
  holder=$!
  sleep 0.5
  timeout 2 "$zedo" config set "$ini" agent locked yes 2>/dev/null
  check "a reader's flock on the directory and the file does not block a set" [ $? -eq 0 ]
  wait "$holder"
fi

# ---- 20 concurrent writers, each its own process and keys: all land -------
for w in $(seq 1 20); do
  ( for k in 1 2 3; do "$zedo" config set "$ini" agent "w${w}k${k}" "v$w.$k" || exit 1; done ) 2>/dev/null &
done
ok=1
for job in $(jobs -p); do wait "$job" || ok=0; done
check "every concurrent writer exits 0" [ "$ok" -eq 1 ]
check "every concurrent key lands" [ "$("$zedo" config list "$ini" | grep -c $'^agent\tw')" -eq 60 ]
check "a concurrent key reads back" [ "$("$zedo" config get "$ini" agent w17k3)" = "v17.3" ]
check "no temporary file is left" [ "$(ls -A "$work")" = "$(printf 'agent.ini\nerr\nout')" ]

# ---- a FIFO as the file: no hang, exit 2 (not a file to read), the path on stderr ---------------
mkfifo "$work/fifo.ini"
for action in "get $work/fifo.ini s k" "list $work/fifo.ini" "set $work/fifo.ini s k v"; do
  # shellcheck disable=SC2086
  timeout 5 "$zedo" config $action >/dev/null 2>"$work/err"
  code=$?
  check "config $action on a FIFO exits 2 at once" [ "$code" -eq 2 ]
  check "config $action on a FIFO names it" grep -qF "$work/fifo.ini" "$work/err"
done

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
