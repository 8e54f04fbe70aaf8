#!/usr/bin/env bash
# zedo never reports a failure as success: partial answers, paths that can
# never be watched, standard output that cannot be written and refused writes
# each give a non-zero status and one line saying why. One table (its form:
# tests/tools/command_table.sh; each command has 10 seconds).
set -uo pipefail
TABLE_TIMEOUT=10
source "$(dirname "$0")/command_table.sh"
chmod 755 "$work"  # the cases run as nobody work in it

# ---- fixtures ---------------------------------------------------------------
# A process holding a listening socket on a loopback port.
listening_holder
# with_fds N COMMAND...: runs COMMAND with descriptors 0-2 only and a limit
# of N open descriptors (whatever the test runner left open is closed).
with_fds() {
  local limit=$1 fd
  shift
  for fd in /proc/$BASHPID/fd/*; do
    fd=${fd##*/}
    [ "$fd" -gt 2 ] && eval "exec $fd>&-" 2>/dev/null
  done
  ulimit -n "$limit" && exec "$@"
}
export -f with_fds
# fd_t: t for a case run by with_fds. A sanitizer's runtime wants
# descriptors of its own (its memory checks open a pipe): under one, those
# cases are skipped.
fd_t() { t "$@"; }
if grep -qE 'lib(a|t|ub)san' <(ldd "$build/bin/zedo"); then
  fd_t() { :; }
  echo "note: sanitizer build: the descriptor limit cases are skipped" >&2
fi
# As root, the cases about other users' processes run as nobody.
as_nobody=$(as_nobody_prefix)

# ---- netstat -p: owners it could not read -----------------------------------
unknown_owners='^zedo netstat: [0-9]+ sockets without a known owner while [0-9]+ processes could not be read \('
# Every line is still printed; the holder's socket is among them.
fd_t 1 'with_fds 4 zedo netstat -t4p' "(^|
)tcp	127\\.0\\.0\\.1	$port	0\\.0\\.0\\.0	0	10	[0-9]+	-	-(
|\$)" "${unknown_owners}[^)]*Too many open files: [0-9]+[^)]*\\); those owners are shown as \"-\"\$"
t 0 "zedo netstat -t4p | grep -q '	$port	.*	$holder	'" '' '*'
if [ -n "$as_nobody" ]; then
  t 1 "$as_nobody zedo netstat -t4p" "	$port	" "${unknown_owners}[^)]*Permission denied"
fi
# Without -p nothing needs a process.
fd_t 0 'with_fds 4 zedo netstat -t4' "	$port	" ''

# ---- watch: paths and masks that can never report, inotify unavailable ------
touch f
mkfifo fifo
t 2 'zedo watch .' '' '^zedo watch: \.: Is a directory \(only regular files are watched\)$'
t 2 'zedo watch f fifo' '' '^zedo watch: fifo: not a regular file \(only regular files are watched\)$'
t 2 'zedo watch /dev/null' '' '^zedo watch: /dev/null: not a regular file'
for mask in create IN_MOVED_TO moved_from,modify modify,MOVE delete isdir q_overflow ignored; do
  t 2 "zedo watch --mask $mask f" '' "^zedo watch: --mask [^ ]+: a watched regular file never reports it"
done
fd_t 2 'with_fds 4 zedo watch f' '' '^zedo watch: inotify is unavailable: Too many open files'
# One descriptor more is enough; ALL_EVENTS takes what a file reports.
fd_t 0 'with_fds 5 bash -c "zedo watch --log-level error --mask all_events f & sleep 1; echo x >>f; sleep 1;
  kill \$!; wait \$!"' '(^|
)[0-9]+	f	MODIFY	(
|$)' ''

# ---- standard output that cannot be written ---------------------------------
printf '[agent]\nproductname = P\n' >settings.ini
printf '%s\n' '{"eventType":"webshell","eventTime":"2026-01-01 00:00:00","eventContent":{"path":"/w","context":1}}' \
  >good.jsonl
printf '<13>Jan  1 00:00:00 host app: line\n' >syslog.txt
full='(^|
)zedo( [a-z]+)?: standard output: No space left on device(
|$)'
for command in 'netstat' 'netstat -p' "status $holder" 'config list settings.ini' \
  'config get settings.ini agent productname' 'config get-int - s n <<<"[s]
n = 5"' 'convert good.jsonl' '--help' '--version' 'help' 'help status' 'netstat --help' 'config --help' \
  'health --help'; do
  t 2 "zedo $command >/dev/full" '' "$full"
done
# Commands that run on stop at the first lost write.
t 2 ': >log; zedo watch --log-level error log >/dev/full & sleep 1; echo x >>log; wait $!' '' "$full"
t 2 ': >log; zedo tail --log-level error --interval 50 log >/dev/full & sleep 1; echo x >>log; wait $!' '' \
  '^zedo tail: standard output: '
# zedo run publishes through librdkafka, whose own threads crash under
# ThreadSanitizer (the zedo run tests are left out of that build).
if ! grep -q libtsan <(ldd "$build/bin/zedo"); then
  t 2 'zedo run --syslog syslog.txt --speed 50 --timeout 8 --log-level error >/dev/full' '' \
    '(^|
)zedo run: standard output: '
fi
# A reader that went away is no error to report: killed by SIGPIPE as
# before, or, with SIGPIPE ignored, quiet and with the command's own status
# (env sets the disposition: the test's own may be either).
for command in '--help' 'netstat' 'convert good.jsonl'; do
  t 0 "{ sleep 1; env --default-signal=PIPE zedo $command; echo \"status \$?\" >&2; } | true" '' '^status 141$'
  t 0 "{ sleep 1; env --ignore-signal=PIPE zedo $command; echo \"status \$?\" >&2; } | true" '' '^status 0$'
done

# ---- config set: I/O errors exit 2 in the tool's own words ------------------
mkdir -p readonly && chmod 555 readonly
t 2 'zedo config set nodir/x.ini s k v' '' '^zedo config: nodir/x\.ini: cannot set k in section \[s\]: No such file or directory$'
t 2 'zedo config set-int nodir/x.ini s k 5' '' '^zedo config: nodir/x\.ini: cannot set k in section \[s\]: No such'
if [ -n "$as_nobody" ]; then
  t 2 "$as_nobody zedo config set readonly/x.ini s k v" '' \
    '^zedo config: readonly/x\.ini: cannot set k in section \[s\]: Permission denied$'
fi
# -v adds the library's own lines; without it there is one line.
t 2 'zedo config set -v nodir/x.ini s k v' '' 'ERROR \[config\] .*
zedo config: nodir/x\.ini: cannot set k in section \[s\]: No such file or directory$'

# ---- health: an agent that does not answer is never taken for a healthy one --
# A socket file nobody listens on, as a dead agent leaves it, open to its
# owner and group only.
perl -MSocket -e 'socket(my $s, PF_UNIX, SOCK_STREAM, 0) or die; bind($s, pack_sockaddr_un($ARGV[0])) or die' \
  stale.sock && chmod 660 stale.sock
t 2 'zedo health --socket none.sock' '' '^zedo health: none\.sock: no agent answers: No such file or directory$'
t 2 'zedo health --socket stale.sock --json' '' '^zedo health: stale\.sock: no agent answers: Connection refused$'
if [ -n "$as_nobody" ]; then
  t 2 "$as_nobody zedo health --socket stale.sock" '' '^zedo health: stale\.sock: no agent answers: Permission denied$'
fi

# ---- convert: the number of each line not converted ---------------------------
{ cat good.jsonl; echo 'not json'; echo '{"eventType":"usb-device","eventTime":"2026-01-01 00:00:00","eventContent":{}}'
  cat good.jsonl; } >mixed.jsonl
t 0 'zedo convert mixed.jsonl' '^\{[^
]*


\{' '^[^
]*
zedo convert: line 2: not converted \(refused or invalid event\); its output line is empty
[^
]*
zedo convert: line 3: not converted'
t 0 'zedo convert -q - <mixed.jsonl' '*' ''

table_summary
