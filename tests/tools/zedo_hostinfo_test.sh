#!/usr/bin/env bash
# zedo netstat, zedo status and zedo config: output formats and exit codes.
set -uo pipefail
zedo="$ZEDO_BUILD_DIR/bin/zedo"
work=$(mktemp -d)
holder=""
cleanup() { [ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
failures=0
passes=0
check() {  # description, command...
  local what=$1; shift
  if "$@"; then passes=$((passes + 1)); else echo "FAIL: $what" >&2; failures=$((failures + 1)); fi
}
expect_exit() {  # code, command...
  local want=$1; shift
  "$@" >/dev/null 2>&1
  [ $? -eq "$want" ]
}

# ---- netstat ---------------------------------------------------------------
# A process holding a listening socket on a loopback port it reports.
source "$(dirname "$0")/listening_holder.sh"
listening_holder
perl_exe=$(readlink -f "$(command -v perl)")

"$zedo" netstat >"$work/all"; check "netstat exits 0" [ $? -eq 0 ]
check "netstat prints 7 tab-separated fields" \
  awk -F'\t' 'NF != 7 { bad = 1 } END { exit bad }' "$work/all"
check "netstat prints only the four protocols" \
  awk -F'\t' '$1 !~ /^(tcp|udp|tcp6|udp6)$/ { bad = 1 } END { exit bad }' "$work/all"
check "netstat lists the listening socket" \
  grep -qP "^tcp\t127\.0\.0\.1\t$port\t0\.0\.0\.0\t0\t10\t[1-9][0-9]*$" "$work/all"

"$zedo" netstat -t -4 -p --cpu-ceiling 100 >"$work/owned"
check "netstat -t -4 lists tcp only" awk -F'\t' '$1 != "tcp" { bad = 1 } END { exit bad }' "$work/owned"
check "netstat -p prints 9 fields" awk -F'\t' 'NF != 9 { bad = 1 } END { exit bad }' "$work/owned"
check "netstat -p names the holder's pid and executable" \
  grep -qP "^tcp\t127\.0\.0\.1\t$port\t.*\t$holder\t$(printf '%s' "$perl_exe" | sed 's/[.[\*^$+?(){}|]/\\&/g')$" "$work/owned"
inode=$(awk -F'\t' -v p="$port" '$3 == p && $6 == 10 { print $7 }' "$work/owned")
check "netstat inode matches the holder's descriptor" \
  bash -c "ls -l /proc/$holder/fd | grep -q 'socket:\[$inode\]'"
"$zedo" netstat -u -6 >"$work/udp6"
check "netstat -u -6 lists udp6 only" awk -F'\t' '$1 != "udp6" { bad = 1 } END { exit bad }' "$work/udp6"
check "netstat refuses an unknown option" expect_exit 2 "$zedo" netstat -x
check "netstat refuses a bad ceiling" expect_exit 2 "$zedo" netstat --cpu-ceiling lots

# ---- status ----------------------------------------------------------------
check "status of the holder" \
  [ "$("$zedo" status "$holder")" = "name=perl ppid=$$ uid=$(id -u),$(id -u),$(id -u),$(id -u) gid=$(id -g),$(id -g),$(id -g),$(id -g)" ]
check "status with selected fields" [ "$("$zedo" status --fields gid,ppid "$holder")" = "ppid=$$ gid=$(id -g),$(id -g),$(id -g),$(id -g)" ]
check "status of a missing process exits 1" expect_exit 1 "$zedo" status 999999999
check "status with an unknown field exits 2" expect_exit 2 "$zedo" status --fields name,cwd "$holder"
check "status without a pid exits 2" expect_exit 2 "$zedo" status

# ---- config ----------------------------------------------------------------
ini="$work/settings.ini"
printf '# agent\n[agent]\r\n  productname = zedo \r\n[t]\ny=2\n' >"$ini"
check "config get" [ "$("$zedo" config get "$ini" agent productname)" = "zedo" ]
check "config get of a missing key exits 1" expect_exit 1 "$zedo" config get "$ini" agent nodemgrip
check "config set" expect_exit 0 "$zedo" config set "$ini" agent nodemgrip 10.1.2.3
check "config set-int takes a negative value" expect_exit 0 "$zedo" config set-int "$ini" t retries -5
check "config file after the writes" \
  [ "$(cat "$ini"; echo x)" = "$(printf '# agent\n[agent]\nproductname = zedo\nnodemgrip=10.1.2.3\n[t]\ny=2\nretries=-5\nx')" ]
check "config get-int" [ "$("$zedo" config get-int "$ini" t retries)" = "-5" ]
check "config get-int of a text exits 1" expect_exit 1 "$zedo" config get-int "$ini" agent productname
check "config list" [ "$("$zedo" config list "$ini")" = "$(printf 'agent\tproductname\nagent\tnodemgrip\nt\ty\nt\tretries')" ]
check "config list of a missing file exits 2" expect_exit 2 "$zedo" config list "$work/none.ini"
check "config set into a directory exits 2" expect_exit 2 "$zedo" config set "$work" s k v
check "config set-int of a text exits 2" expect_exit 2 "$zedo" config set-int "$ini" t n many
check "config with an unknown action exits 2" expect_exit 2 "$zedo" config drop "$ini"
check "config get with too few arguments exits 2" expect_exit 2 "$zedo" config get "$ini" agent

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
