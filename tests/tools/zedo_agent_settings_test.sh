#!/usr/bin/env bash
# zedo agent and zedo run --follow refuse to run without a guarantee they
# were given, and take only settings they can use: each case exits 2 before
# a line is read, naming the path or the setting and the reason.
source "$(dirname "${BASH_SOURCE[0]}")/command_table.sh"
TABLE_TIMEOUT=20

: >app.log
: >empty.conf
printf '[agent]\nauth = off\nmqproxyip = 127.255.255.9\n' >proxy.conf
mkdir -p owned-by-nobody open-to-all spool-is-file spool-open
chown 65534 owned-by-nobody
chmod 777 open-to-all
chmod 700 spool-is-file spool-open
: >spool-is-file/spool
mkdir -m 777 spool-open/spool
chmod 777 spool-open/spool
agent() {  # settings...: zedo agent on proxy.conf with a status socket of its own
  local args="zedo agent --config proxy.conf --set statussocket=$work/status.sock"
  for setting in "$@"; do args+=" --set $setting"; done
  echo "$args"
}

# ---- settings ------------------------------------------------------------------
t 2 'zedo agent --config empty.conf' '' '^zedo agent: no mqproxyip: .*--set mqproxyip=ADDRESS$'
t 2 "$(agent mqproxyip=proxy.example)" '' 'mqproxyip is not an IPv4 or IPv6 address: proxy\.example$'
t 2 "$(agent mqproxyport=0)" '' 'mqproxyport needs a port number from 1 to 65535: 0$'
t 2 "$(agent mqproxyport=70000)" '' 'mqproxyport needs a port number from 1 to 65535: 70000$'
t 2 "$(agent statedir=relative/state)" '' 'statedir needs an absolute path: relative/state$'
t 2 "$(agent statedir="$work/state" spoolmaxbytes=100)" '' 'spoolmaxbytes needs a number of bytes, at least 65536: 100$'
t 2 "$(agent statedir="$work/state" follow=app.log)" '*' 'follow needs absolute paths: app\.log'
t 2 'zedo agent --config missing.conf' '' '^zedo agent: missing\.conf: No such file or directory$'

# The journal: a match that is not FIELD=value (FIELD of upper-case letters,
# digits and _), or a "+" not between matches, is refused before journalctl
# runs.
printf '#!/bin/sh\n: >"%s/journalctl-ran"\nexec sleep 60\n' "$work" >fake-journalctl
chmod +x fake-journalctl
for bad in sshd syslog_facility=4 =4 SYSLOG-FACILITY=4 + SYSLOG_FACILITY; do
  t 2 "ZEDO_TEST_JOURNALCTL=$work/fake-journalctl $(agent statedir="$work/state" "journal=$bad")" '' \
    '^zedo agent: journal needs auth, all, or journal matches FIELD=value \(FIELD of upper-case letters, digits and _\) with \+ between groups: '
done
t 2 "$(agent auth=on)" '' '^zedo agent: auth needs auto or off: on$'
t 0 "test ! -e '$work/journalctl-ran'" '' ''

# ---- the state directory, the spool and the state files --------------------------
t 2 "$(agent statedir="$work/no/such/dir")" '*' "state directory: $work/no/such/dir: cannot be made: No such file or directory"
t 2 "$(agent statedir="$work/owned-by-nobody")" '*' "owned-by-nobody: not owned by the agent's user"
t 2 "$(agent statedir="$work/open-to-all")" '*' 'open-to-all: writable by others'
t 2 "$(agent statedir="$work/spool-is-file")" '*' 'spool-is-file/spool: Not a directory'
t 2 "$(agent statedir="$work/spool-open")" '*' 'spool-open/spool: writable by others'
t 2 "$(agent statedir="$work/state" follow="$work")" '*' "zedo agent: $work: Is a directory"
t 2 "$(agent statedir="$work/state" statussocket="$work/no/such/dir/status.sock")" '*' 'status socket .*no/such/dir/status\.sock: '
# Nothing was written for a run that did not start.
t 0 "test ! -e '$work/owned-by-nobody/spool' && test ! -e '$work/open-to-all/spool'" '' ''
# A statedir whose last component is missing is made, 0700; a proxy that is
# not there is a passing failure (the agent runs on; SIGTERM ends it with 0).
t 0 "$(agent statedir="$work/made" follow="$work/app.log") --retry 1 2>'$work/made.err' & pid=\$!;
     until grep -qs 'trying the start again' '$work/made.err'; do sleep 0.1; done 2>/dev/null;
     kill -TERM \$pid; wait \$pid; stat -c %a '$work/made'" '^700$' '*'

# ---- zedo run --follow: the same guarantees ----------------------------------------
t 2 "zedo run --follow app.log --state no/such/dir/st" '*' 'st: its directory no/such/dir cannot be used: No such file or directory'
t 2 "zedo run --follow app.log --spool '$work/no/such/spool' --proxy 127.255.255.9" '*' \
  'the spool .*no/such/spool cannot be used: Spool directory is refused, run without a spool\.'
t 2 "zedo run --follow app.log --spool '$work/open-to-all' --proxy 127.255.255.9" '*' 'reason=writable by others'
t 2 "zedo run --follow missing.log" '*' 'zedo run: missing\.log: No such file or directory'

# ---- --proxy HOST[:PORT] ------------------------------------------------------------
for bad in 'proxy.example' '127.0.0.2:' '127.0.0.2:0' '127.0.0.2:65536' '127.0.0.2:x' '[::1' '[::1]x' '[127.0.0.2]:1' \
  '127.0.0.2:9092:1'; do
  t 2 "zedo run --syslog app.log --proxy '$bad'" '' '^zedo run: --proxy needs HOST\[:PORT\] with an IP address'
done
table_summary
