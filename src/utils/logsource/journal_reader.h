// Reads the system journal through a journalctl child: `journalctl --follow
// --output=export` over every boot, after a cursor (or, without one, from
// now on), with the matches given. The journal's files are never mapped in
// this process, so a journal file cut under a reader cannot kill it with
// SIGBUS.
//
// Poll reads what the child wrote (without blocking, at most a budget of
// bytes) and hands each complete entry on, in the journal's order. A child
// that ended, or whose output broke the export form, is started again after
// the restart delay, after the cursor of the last entry handed on: it is
// never given up, and an entry is handed on once per reader. Which entries
// are durable is the caller's business: it keeps the cursor of the last
// entry it has made durable and gives it to the next reader (a new
// process), never the cursor of one merely read.
//
// The child gets /dev/null as standard input and this process's standard
// error; its standard output is a pipe whose read end is close-on-exec and
// non-blocking. The destructor ends the child (SIGTERM, then SIGKILL after
// a grace) and reaps it.
//
// Not thread-safe: one thread calls everything.
#ifndef ZEDO_UTILS_LOGSOURCE_JOURNAL_READER_H
#define ZEDO_UTILS_LOGSOURCE_JOURNAL_READER_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "utils/logsource/journal_entry.h"
#include "utils/safeio/posix_io.h"

struct JournalReaderSettings {
    std::string program = "/usr/bin/journalctl";
    // Journal matches, as journalctl takes them ("SYSLOG_FACILITY=4"; the
    // same field twice is either, "+" between groups is or).
    std::vector<std::string> matches;
    // The cursor of the last entry already taken; empty: fromCursor, or
    // only entries written from now on.
    std::string afterCursor;
    // Without afterCursor: the first entry to read (itself included).
    std::string fromCursor;
    std::chrono::milliseconds restartDelay{1000};
};

class JournalReader {
public:
    explicit JournalReader(JournalReaderSettings settings);
    ~JournalReader();
    JournalReader(const JournalReader&) = delete;
    JournalReader& operator=(const JournalReader&) = delete;

    // Starts the child when none runs and the restart delay has passed,
    // then hands on the entries of at most budget bytes of its output.
    void Poll(const JournalExportParser::EntrySink& sink, size_t budget);
    // The pipe to wait on for more (-1 while no child runs).
    int Descriptor() const { return pipe.Get(); }
    bool Running() const { return child > 0; }
    // The cursor of the last entry handed on (the settings' until then).
    const std::string& LastCursor() const { return cursor; }
    // How often a child was started again.
    unsigned Restarts() const { return restarts; }

private:
    bool Start();
    void StartFailed(int error);
    void End(bool kill);

    JournalReaderSettings settings;
    std::string cursor;
    UniqueFd pipe;
    pid_t child = -1;
    JournalExportParser parser;
    unsigned starts = 0;
    unsigned restarts = 0;
    unsigned failedStarts = 0;
    int lastStartError = 0;
    std::chrono::steady_clock::time_point nextStart{};
};

#endif  // ZEDO_UTILS_LOGSOURCE_JOURNAL_READER_H
