#!/usr/bin/env bash
# zedo as a command-line tool: one table of command lines with the exit
# status and the standard output and standard error each must give (the
# table's form: tests/tools/command_table.sh; each command has 2 seconds).
set -uo pipefail
TABLE_TIMEOUT=2
source_dir="${ZEDO_SOURCE_DIR:?}"
source "$(dirname "$0")/command_table.sh"

# ---- fixtures ---------------------------------------------------------------
version=$(awk '/#define ZEDODOZOVUD_VERSION_(MAJOR|MINOR|PATCH)/ { v = v sep $3; sep = "." } END { print v }' \
  "$source_dir/include/zedodozovud/zedodozovud.h")
library_version=$(basename "$(readlink -f "$build/lib/libzedodozovud.so")" | sed 's/^libzedodozovud\.so\.//')
printf '[agent]\nproductname = P\n' >settings.ini
webshell='{"eventType":"webshell","eventTime":"2026-01-01 00:00:00","eventContent":{"path":"/w","context":1}}'
printf '%s\n' "$webshell" >good.jsonl
# A JSON-escaped line feed that would forge a log line of its own, and an
# escape sequence that would clear the terminal.
printf '%s\n' '{"eventType":"x\n2026-01-01T00:00:00.000Z INFO [basecomm] forged line","eventTime":"2026-01-01 00:00:00","eventContent":{}}' \
  '{"eventType":"\u001b[2J\u001b[31mred","eventTime":"2026-01-01 00:00:00","eventContent":{}}' \
  '{"eventType":"webshell","eventTime":"bad\r\u001b]0;title\u0007","eventContent":{"path":"/w","context":1}}' >hostile.jsonl
# A process whose name has blanks (the kernel names it after its file).
cp "$(command -v sleep)" "$work/a b c"
"$work/a b c" 30 &
holder=$!
# Paths an unprivileged user can never watch or read; as root the commands
# run as nobody.
mkdir locked && touch locked/x secret && chmod 000 locked secret
chmod 755 "$work"
as_user=""
permissions_hold=1
if [ "$(id -u)" -eq 0 ]; then
  as_user=$(as_nobody_prefix)
  if [ -z "$as_user" ]; then
    permissions_hold=""
    echo "note: root without setpriv: the permission cases are skipped" >&2
  fi
fi

log_line='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{12}Z (DEBUG|INFO|ERROR) \[[a-z]+\] '
# A log line, or the tool's line that names an input line not converted.
only_log_lines="^((${log_line}[^
]*\((src|host)/[a-z_/]+:[0-9]+\)|zedo convert: line [0-9]+: [^
]*)
?)+\$"

# ---- options ----------------------------------------------------------------
t 0 'zedo --version' "^zedo ${version//./\\.}\$" ''
t 0 "test '$version' = '$library_version'" '' ''
t 0 'zedo help status' '^usage: zedo status ' ''
t 0 'zedo help health' '^usage: zedo health \[--socket PATH\] \[--json\]' ''
t 0 'zedo help' 'commands:' ''
t 2 'zedo help bogus' '' '^zedo: unknown command: bogus'
t 2 'zedo' '' 'usage: zedo'
t 0 'zedo netstat -tu4' '!(^|
)(tcp6|udp6)	' ''
# -p exits 1 where a process that may hold a socket cannot be read (other
# users' processes; some containers hide their first process even from root).
t 0 'zedo netstat -t4p --cpu-ceiling=100 2>/dev/null || [ $? -eq 1 ]' '^(tcp	[^	]*	[0-9]+	[^	]*	[0-9]+	[0-9]+	[0-9]+	[^	]+	[^	]+
?)+$' ''
t 0 'zedo --log-level error netstat -t -4' '^tcp	' ''
t 0 'zedo -q netstat -t -4 --log-level=debug' '^tcp	' ''
t 2 'zedo netstat -- -t' '' '^zedo netstat: unexpected argument: -t
'
t 0 'cp settings.ini dash.ini && zedo config set dash.ini t k -- -x && zedo config get dash.ini t k' '^-x$' ''
t 0 'zedo config set-int dash.ini t n -5 && zedo config get-int dash.ini t n' '^-5$' ''
t 2 'zedo netstat -x' '' '^zedo netstat: unknown option: -x
usage: '
t 2 'zedo netstat --bogus=1' '' '^zedo netstat: unknown option: --bogus
'
t 2 'zedo netstat --help=1' '' '^zedo netstat: option takes no value: --help
'
t 2 'zedo netstat --cpu-ceiling' '' '^zedo netstat: option needs a value: --cpu-ceiling
'
t 2 'zedo netstat --cpu-ceiling 0' '' '^zedo netstat: invalid --cpu-ceiling: 0 '
t 2 'zedo status --log-level loud 1' '' '^zedo status: invalid --log-level: loud'
t 0 'zedo convert --set productname=P <good.jsonl' '"source":"P"' ''
t 0 'zedo --set productname=P convert - <good.jsonl' '"source":"P"' ''
t 0 'zedo convert --config settings.ini -- - <good.jsonl' '"source":"P"' ''
t 0 'zedo convert --config - good.jsonl <settings.ini' '"source":"P"' ''
t 0 'zedo config get - agent productname <settings.ini' '^P$' ''
t 0 'zedo config list - <settings.ini' '^agent	productname$' ''
t 2 'zedo config set - agent k v <settings.ini' '' '^zedo config: .*standard input'
t 2 'zedo watch --mask modify,Close_Write,in_attrib ""' '' '^zedo watch: empty PATH'
t 2 'zedo watch --mask modify,bogus .' '' '^zedo watch: invalid --mask: modify,bogus
'

# ---- errors -----------------------------------------------------------------
t 2 'zedo convert missing.jsonl' '' '^zedo convert: missing.jsonl: No such file or directory$'
t 2 'zedo convert .' '' '^zedo convert: \.: Is a directory$'
t 2 'zedo config get /nonexistent a b' '' '^zedo config: /nonexistent: No such file or directory$'
t 2 'zedo config list /nonexistent' '' '^zedo config: /nonexistent: No such file or directory$'
t 2 'zedo config list .' '' '^zedo config: \.: Is a directory$'
t 2 'zedo config set . s k v' '' '^zedo config: \.: Is a directory$'
t 2 'zedo config list /dev/null' '' '^zedo config: /dev/null: not a regular file$'
t 1 'zedo config get settings.ini agent nodemgrip' '' '^zedo config: settings.ini: no key nodemgrip in section \[agent\]$'
t 1 'zedo config get-int settings.ini agent productname' '' '^zedo config: settings.ini: [^
]*integer$'
t 2 'zedo convert --config . <good.jsonl' '' '^zedo convert: \.: Is a directory$'
t 2 'zedo convert --config missing.ini <good.jsonl' '' '^zedo convert: missing.ini: No such file or directory$'
t 2 'zedo --set bogus=1 convert <good.jsonl' '' '^zedo convert: unknown setting in --set: bogus'
t 2 'zedo run --events /nonexistent' '' '^zedo run: /nonexistent: No such file or directory$'
t 2 'zedo run --events . --log-level error' '' '^zedo run: \.: Is a directory$'
t 1 'zedo status 999999999' '' '^zedo status: no process with pid 999999999$'
t 2 'zedo tail /nonexistent' '' '^zedo tail: /nonexistent: No such file or directory$'
t 2 'zedo tail .' '' '^zedo tail: \.: Is a directory$'
t 2 'zedo tail -' '' '^zedo tail: standard input cannot be followed'
t 2 'zedo tail --max-open-files 0 good.jsonl settings.ini' '' '^zedo tail: invalid --max-open-files: 0'
t 2 'zedo tail --state tail.state good.jsonl /nonexistent' '' '^zedo tail: /nonexistent: No such file or directory$'
t 2 'zedo broker --brokers 0' '' '^zedo broker: --brokers needs a number from 1 to 16
usage: zedo broker '
t 2 'zedo broker --brokers 17' '' '^zedo broker: --brokers needs a number from 1 to 16
usage: zedo broker '
t 2 'zedo broker --move-leader-every 0' '' '^zedo broker: --move-leader-every needs whole seconds from 1 to 86400
usage: zedo broker '
t 2 'zedo health --socket missing.sock' '' '^zedo health: missing\.sock: no agent answers: No such file or directory$'
t 2 'zedo health --socket good.jsonl --json' '' '^zedo health: good\.jsonl: no agent answers: Connection refused$'
t 2 'zedo --set statussocket=missing.sock health' '' '^zedo health: missing\.sock: no agent answers: No such file or directory$'
t 2 "zedo health --socket ''" '' '^zedo health: empty socket path
usage: zedo health '
t 2 'zedo health now' '' '^zedo health: unexpected argument: now
'
t 2 'zedo health --socket' '' '^zedo health: option needs a value: --socket
'

# ---- commands that used to run for ever end at once with exit 2 --------------
t 2 'zedo watch --limit-percent 0 .' '' '^zedo watch: --limit-percent 0 leaves no inotify'
t 2 'zedo watch ""' '' '^zedo watch: empty PATH'
t 2 'zedo watch not-yet ""' '' '^zedo watch: empty PATH'
if [ -n "$permissions_hold" ]; then
  t 2 "$as_user zedo watch locked/x" '' '^zedo watch: locked/x: Permission denied$'
  t 2 "$as_user zedo watch secret" '' '^zedo watch: secret: Permission denied$'
  t 2 "$as_user zedo tail secret" '' '^zedo tail: secret: Permission denied$'
fi
# A path that does not exist yet stays pending until interrupted.
t 124 'zedo watch --log-level error not-yet' '' ''

# ---- logs ---------------------------------------------------------------------
# Good input: results only. -v shows the info lines, each one log line.
t 0 'zedo convert good.jsonl' '^\{"eventCategory"' ''
t 0 'zedo convert -v good.jsonl' '^\{"eventCategory"' "$only_log_lines"
t 0 'zedo -q run --help' 'usage: zedo run' ''
# Hostile members: each message stays one log line, and nothing raw reaches
# the terminal: no forged line, no ESC, no carriage return, no BEL.
t 0 'zedo convert hostile.jsonl' '*' "$only_log_lines"
t 0 'zedo convert hostile.jsonl' '*' '!(^|
)2026-01-01T00:00:00\.000Z INFO \[basecomm\] forged'
t 0 'zedo convert hostile.jsonl' '*' '!['$'\x1b\r\x07'']'
t 0 'zedo convert hostile.jsonl' '*' 'x\\n2026-01-01T00:00:00\.000Z INFO \[basecomm\] forged line'
t 0 'zedo convert hostile.jsonl' '*' '\\x1b\[2J\\x1b\[31mred'

# ---- status -------------------------------------------------------------------
t 0 "zedo status --fields name $holder" '^name=a b c$' ''
t 0 "zedo status $holder" "^name=a b c ppid=$$ uid=" ''

table_summary
