#!/usr/bin/env bash
# zedo netstat against ss, netstat and lsof on a table of many loopback
# sockets held by many processes (default 100 processes x 101 sockets), each
# at its defaults (zedo netstat runs unpaced by default). The ratios are
# time / time of ss: below 1, the command took less time than ss.
#   bench/netstat_compare.sh [PROCESSES] [PAIRS] [ROUNDS]
# Environment: ZEDO (default build/bin/zedo); BASELINE, another zedo (an
# install of another commit), timed beside it in the same rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
processes=${1:-100}
pairs=${2:-50}
rounds=${3:-15}
zedo=${ZEDO:-$PWD/build/bin/zedo}
for tool in ss netstat lsof perl python3; do
  command -v "$tool" >/dev/null || { echo "netstat_compare: $tool is missing" >&2; exit 2; }
done
[ -x "$zedo" ] || { echo "netstat_compare: build zedo first ($zedo)" >&2; exit 2; }

work=$(mktemp -d)
fixture=""
cleanup() {
  if [ -n "$fixture" ]; then kill -TERM "$fixture" 2>/dev/null || true; wait "$fixture" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

perl bench/netstat_fixture.pl "$processes" "$pairs" "$work/ready" &
fixture=$!
for _ in $(seq 600); do [ -s "$work/ready" ] && break; sleep 0.1; done
[ -s "$work/ready" ] || { echo "netstat_compare: the fixture did not start" >&2; exit 2; }
echo "fixture: $processes processes, $((processes * (2 * pairs + 1))) sockets; tcp table has $(($(wc -l </proc/net/tcp) - 1)) lines" >&2

# Agreement: the same TCP sockets (ports and inode) as ss reports, among
# the fixture's own sockets (a fixture port at either end): other programs
# open and close sockets between two snapshots, the quiet fixture does not.
# One retry on a difference.
tail -n +2 "$work/ready" >"$work/ports"
fixture_only() {
  awk 'NR == FNR { port[$1] = 1; next } ($1 in port) || ($2 in port)' "$work/ports" -
}
snapshot() {
  "$zedo" netstat -t | awk -F'\t' '{ print $3, $5, $7 }' | fixture_only | sort >"$work/zedo"
  ss -tanHe | awk '{
      n = split($4, l, ":"); m = split($5, r, ":"); ino = 0
      for (i = 6; i <= NF; i++) if ($i ~ /^ino:/) ino = substr($i, 5)
      print l[n], (r[m] == "*" ? 0 : r[m]), ino }' | fixture_only | sort >"$work/ss"
  cmp -s "$work/zedo" "$work/ss"
}
agreed=""
for attempt in 1 2; do
  if snapshot; then agreed=$attempt; break; fi
  sleep 0.5
done
if [ -n "$agreed" ]; then
  echo "agreement: zedo netstat -t and ss -tan list the same $(wc -l <"$work/zedo") fixture sockets (ports and inodes), attempt $agreed" >&2
else
  echo "agreement: zedo netstat -t and ss -tan differ on the fixture's sockets:" >&2
  diff "$work/zedo" "$work/ss" | head -20 >&2
  exit 1
fi
# Exit 1 is an answer here: some process could not be read (said on stderr).
owned=$({ "$zedo" netstat -t -p || [ $? -eq 1 ]; } | awk -F'\t' '$7 != 0 && $8 == "-"' | wc -l)
echo "attribution: $owned sockets with an inode found no process with zedo netstat -t -p" >&2

baseline=()
if [ -n "${BASELINE:-}" ]; then
  [ -x "$BASELINE" ] || { echo "netstat_compare: BASELINE is not a program: $BASELINE" >&2; exit 2; }
  # Under a name of its own in the report; its run path follows the link.
  ln -s "$(realpath "$BASELINE")" "$work/zedo-baseline"
  baseline=("$work/zedo-baseline netstat -t")
fi
python3 bench/compare_commands.py "$rounds" \
  "socket table" "ss -tan" "$zedo netstat -t" "${baseline[@]}" "cat /proc/net/tcp /proc/net/tcp6" "netstat -tan" -- \
  "socket table with processes" "ss -tanp" "$zedo netstat -t -p" "netstat -tanp" "lsof -nP -i" -- \
  "start-up" "/bin/true" "$zedo --version" "$zedo netstat --help"
