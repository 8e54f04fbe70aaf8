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

# as_nobody_prefix: as root with setpriv, prints the prefix that runs a
# command as nobody, with a zedo that nobody can run; else prints nothing.
# The build tree may lie where nobody cannot enter (a clone in a private
# temporary directory), and zedo's run path names its library directory
# there: nobody runs a copy of zedo and its libraries from the work
# directory instead, which is opened to others for it.
# A sanitizer's suppressions file named in its options is copied there too.
as_nobody_prefix() {
  [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null || return 0
  if [ ! -d "$work/nobody" ]; then
    chmod 755 "$work"
    mkdir "$work/nobody" "$work/nobody/bin" "$work/nobody/lib"
    cp "$build/bin/zedo" "$work/nobody/bin/"
    cp -P "$build"/lib/lib*.so* "$work/nobody/lib/"
  fi
  local settings="LD_LIBRARY_PATH=$work/nobody/lib PATH=$work/nobody/bin:/usr/bin:/bin" name value file
  for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
    value=${!name-}
    [[ $value =~ suppressions=([^:\ ]+) ]] || continue
    file=${BASH_REMATCH[1]}
    cp "$file" "$work/nobody/$name.supp" 2>/dev/null || continue
    settings+=" $name=${value//"$file"/$work/nobody/$name.supp}"
  done
  chmod -R a+rX "$work/nobody"
  echo "setpriv --reuid=65534 --regid=65534 --clear-groups env $settings"
}
