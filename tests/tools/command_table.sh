# Sourced by the zedo tool tests that are one table of command lines:
#
#   t STATUS 'COMMAND' 'STDOUT' 'STDERR'
#
# COMMAND runs under bash in the work directory with `zedo` on the PATH and a
# bound of TABLE_TIMEOUT seconds (a command that hangs shows as status 124).
# STDOUT and STDERR are bash regular expressions matched against the whole
# text (its last line feed dropped): '' means empty, '*' anything, a leading
# '!' that the expression must not match. So '^zedo status: x$' is exactly
# one line. End the table with table_summary.
#
# Sets: build, work (a fresh directory, removed at exit), holder (a pid the
# cleanup kills; set it for a fixture process). as_nobody_prefix gives the
# command prefix that runs a case as nobody.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/listening_holder.sh"
source "$(dirname "${BASH_SOURCE[0]}")/as_nobody.sh"
build="${ZEDO_BUILD_DIR:?}"
TABLE_TIMEOUT=${TABLE_TIMEOUT:-2}
work=$(mktemp -d)
holder=""
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  chmod -R u+rwx "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/bin"
ln -s "$build/bin/zedo" "$work/bin/zedo"
export PATH="$work/bin:$PATH"
cd "$work" || exit 2

failures=0
passes=0
matches() {  # pattern, text
  case $1 in
    '') [ -z "$2" ] ;;
    '*') true ;;
    '!'*) ! [[ $2 =~ ${1:1} ]] ;;
    *) [[ $2 =~ $1 ]] ;;
  esac
}
t() {  # status, command, stdout pattern, stderr pattern
  local want=$1 command=$2 out_pattern=$3 err_pattern=$4 status
  timeout -k 1 "$TABLE_TIMEOUT" bash -c "$command" >"$work/out" 2>"$work/err"
  status=$?
  local out err
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  if [ "$status" -eq "$want" ] && matches "$out_pattern" "$out" && matches "$err_pattern" "$err"; then
    passes=$((passes + 1))
    return
  fi
  failures=$((failures + 1))
  printf 'FAIL: %s\n  status %s (want %s)\n  stdout: %s\n  stderr: %s\n' "$command" "$status" "$want" \
    "$(head -c 600 "$work/out")" "$(head -c 600 "$work/err" | cat -v)" >&2
}
table_summary() {
  echo "$passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}
