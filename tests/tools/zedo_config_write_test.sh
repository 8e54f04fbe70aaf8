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

# ---- refused items: exit 1, the tool's own words on stderr, file untouched
refused() {  # description, section, key, value, expected stderr text
  local what=$1 section=$2 key=$3 value=$4 message=$5
  "$zedo" config set "$ini" "$section" "$key" "$value" >"$work/out" 2>"$work/err"
  check "$what exits 1" [ $? -eq 1 ]
  check "$what names the item on stderr" [ "$(cat "$work/err")" = "zedo config: $ini: $message (it could not be read back as written)" ]
  check "$what leaves the file" [ "$(cat "$ini")" = "$(printf '%s' "$before")" ]
}
refused "line feed in value" agent productname $'hids\nmqproxyip=203.0.113.66' \
  "refused to set productname in section [agent]: line break in value"
refused "key that is a header" agent '[agent]' v "refused to set [agent] in section [agent]: key starts with ["
refused "key holding =" agent 'a=b' v "refused to set a=b in section [agent]: key holds ="
refused "section holding ]" 'a]b' k v "refused to set k in section [a]b]: section holds ]"
refused "line feed in section" $'a\nb' k v 'refused to set k in section [a\nb]: line break in section'
refused "empty section" '' mqproxyip 6.6.6.6 "refused to set mqproxyip in section []: empty section"
refused "key that is a comment" agent '#k' v "refused to set #k in section [agent]: key starts with #"
refused "value of 1100 bytes" agent k "$(printf '%01100d' 0)" "refused to set k in section [agent]: line too long"
check "mqproxyip was not injected" bash -c "! '$zedo' config get '$ini' agent mqproxyip >/dev/null 2>&1"

# ---- a zero byte elsewhere in the file is kept, and so are the keys after it
printf '[a]\nx=1\n#\0\n[b]\ny=2\n' >"$work/zero.ini"
"$zedo" config set "$work/zero.ini" a x 3 2>/dev/null
check "set beside a zero byte exits 0" [ $? -eq 0 ]
check "the zero byte is kept" cmp -s "$work/zero.ini" <(printf '[a]\nx=3\n#\0\n[b]\ny=2\n')
rm -f "$work/zero.ini"

# ---- the file ends with a line feed: a line appended after a set is a line of
# its own, and the next set adds no blank line before its key
appended="$work/appended.ini"
"$zedo" config set "$appended" agent k3 v3 2>/dev/null
check "set of a new file exits 0" [ $? -eq 0 ]
echo k4=v4 >>"$appended"
check "the set key reads back alone" [ "$("$zedo" config get "$appended" agent k3)" = "v3" ]
check "the appended key reads back" [ "$("$zedo" config get "$appended" agent k4)" = "v4" ]
"$zedo" config set "$appended" agent k5 v5 2>/dev/null
check "the next set exits 0" [ $? -eq 0 ]
check "the file is each line once, each ended by a line feed" \
  cmp -s "$appended" <(printf '[agent]\nk3=v3\nk4=v4\nk5=v5\n')
rm -f "$appended"

# ---- another user's lock file beside the file: exit 2, and the one line says
# which file it is, whose, and why it is refused, so that someone can act
if [ "$(id -u)" -eq 0 ]; then
  shared="$work/shared"
  mkdir "$shared" && chmod 1777 "$shared"
  printf '[agent]\nk=1\n' >"$shared/agent.ini"
  : >"$shared/.agent.ini.lock"
  chown 65534:65534 "$shared/.agent.ini.lock"
  "$zedo" config set "$shared/agent.ini" agent k 2 >/dev/null 2>"$work/err"
  check "a set beside another user's lock file exits 2" [ $? -eq 2 ]
  check "the line names the lock file and its owner" \
    grep -qF "[lockPath=$shared/.agent.ini.lock][owner=65534" "$work/err"
  check "the line says why the lock file is refused" grep -qF "[reason=owned by another user]" "$work/err"
  check "one line" [ "$(wc -l <"$work/err")" -eq 1 ]
  check "the lock file is left for its owner or root to remove" test -e "$shared/.agent.ini.lock"
  check "the file is left" [ "$(cat "$shared/agent.ini")" = "$(printf '[agent]\nk=1')" ]
  rm -rf "$shared"
fi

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
