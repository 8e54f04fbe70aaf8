#!/usr/bin/env bash
# The journal source beside journalctl on the same entries. ENTRIES (default
# 100000) entries as journald records them (bench/journal_entries.py) are
# written into journal files by systemd-journal-remote; then, in interleaved
# rounds (ROUNDS, default 7), the median wall and CPU time (user + system)
# and the CPU per entry of:
#   journalctl -o cat        the anchor: journalctl printing each message
#   journalctl -o short      journalctl's syslog-like line of each entry
#   journalctl -o export     what the journal source's journalctl child writes
#   journal_bench --lines    the project's own work on that export (saved to a
#                            file): each entry parsed (JournalExportParser) and
#                            its syslog line made (FormatJournalLine)
#   export-then-lines        both in a pipe: the whole journal path of zedo
#                            agent up to its shipper
# Needs /lib/systemd/systemd-journal-remote (Debian's systemd-journal-remote).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${BUILD_DIR:-build}
entries=${ENTRIES:-100000}
rounds=${ROUNDS:-7}
bench_bin="$PWD/$build/bin/journal_bench"
remote=/lib/systemd/systemd-journal-remote
[ -x "$remote" ] || remote=/usr/lib/systemd/systemd-journal-remote
if [ ! -x "$remote" ]; then
  echo "journal_vs_journalctl.sh: systemd-journal-remote is missing (scripts/install-deps bench)" >&2
  exit 2
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/journal"

echo "--- $entries journal entries ---"
python3 bench/journal_entries.py "$entries" | "$remote" -o "$tmp/journal/remote.journal" - 2>/dev/null
cd "$tmp"
# The journal may have been split into several files: read as one directory.
journalctl --directory=journal -o export >journal.export
written=$(grep -c '^__CURSOR=' journal.export || true)
lines=$("$bench_bin" --lines journal.export | wc -l)
if [ "$written" -ne "$entries" ] || [ "$lines" -ne "$entries" ]; then
  echo "journal_vs_journalctl.sh: $entries entries written, $written in the journal, $lines lines made" >&2
  exit 1
fi
echo "journal files: $(ls journal | wc -l), $(du -sk journal | cut -f1) KiB; export form: $(( $(stat -c %s journal.export) / 1024 )) KiB"
printf '#!/bin/sh\njournalctl --directory=journal -o export | %s --lines\n' "$bench_bin" >export-then-lines
chmod +x export-then-lines

python3 "$repo/bench/compare_commands.py" "$rounds" --items "$entries" \
  "$entries journal entries: journalctl beside the journal source's parse and syslog line" \
  "journalctl --directory=journal -o cat" \
  "journalctl --directory=journal -o short" \
  "journalctl --directory=journal -o export" \
  "$bench_bin --lines journal.export" \
  "./export-then-lines"
