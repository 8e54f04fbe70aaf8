// Reads the system journal through a journalctl child: `journalctl --follow
// --output=export` over every boot, at a cursor (or, without one, from now
// on), with the matches given. The journal's files are never mapped in this
// process, so a journal file cut under a reader cannot kill it with SIGBUS.
//
// Poll reads what the child wrote (without blocking, at most a budget of
// bytes) and hands each complete entry on, in the journal's order. A child
// that ended, or whose output broke the export form, is started again after
// the restart delay, at the cursor of the last entry handed on: it is never
// given up, and an entry is handed on once per reader. Which entries are
// durable is the caller's business: it keeps the cursor of the last entry it
// has made durable and gives it to the next reader (a new process), never
// the cursor of one merely read.
//
// A child starts at the cursor (--cursor, with --lines=all: else a following
// journalctl shows only ten of the entries already there until the journal
// changes again), and the entry of the cursor itself, when it comes first,
// is left out: journalctl's own --after-cursor passes over one entry more
// when the cursor's entry was removed.
//
// Entries the journal removed before they were read are counted (see
// JournalLossTracker): before each child starts at a cursor, and while one
// runs after a gap in the sequence numbers read (at most once per
// gapCheckInterval), a short journalctl run without matches is asked for the
// first entry at a place; the child starts once it answered. A count is
// logged once, at error level: "Journal entries were removed before they
// could be read." with the count and the place, "any of them may have
// matched" when there are matches (then it is an upper bound).
//
// The children get /dev/null as standard input and this process's standard
// error; their standard output is a pipe whose read end is close-on-exec and
// non-blocking. The destructor ends them (SIGTERM, then SIGKILL after a
// grace) and reaps them.
//
// Not thread-safe: one thread calls everything.
#ifndef ZEDO_UTILS_LOGSOURCE_JOURNAL_READER_H
#define ZEDO_UTILS_LOGSOURCE_JOURNAL_READER_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/logsource/journal_entry.h"
#include "utils/logsource/journal_losses.h"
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
    // While a child runs, a gap in the sequence numbers is asked about at
    // most this often.
    std::chrono::milliseconds gapCheckInterval{60000};
    // How long a question about removed entries may take.
    std::chrono::milliseconds checkTimeout{10000};
    // What an earlier reader of the same journal learned (its count, a
    // question still due); a new reader starts with it.
    JournalLossTracker losses;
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
    // Entries counted as removed before they were read, and what a next
    // reader takes on.
    uint64_t Removed() const { return settings.losses.Removed(); }
    const JournalLossTracker& Losses() const { return settings.losses; }
    // A question about removed entries is under way.
    bool Checking() const { return checker > 0; }

private:
    bool Start();
    void StartFailed(int error);
    void End(bool kill);
    bool ReadyToStart(std::chrono::steady_clock::time_point now);
    void StartCheck(std::chrono::steady_clock::time_point now);
    void PollCheck(std::chrono::steady_clock::time_point now);
    void Answered(const JournalCheckResult& result);
    void CheckFailed(const std::string& reason);

    JournalReaderSettings settings;
    std::string cursor;
    std::string leaveOut;         // the cursor a new child starts at: its entry, when first, is left out
    UniqueFd pipe;
    pid_t child = -1;
    JournalExportParser parser;
    // The question about removed entries.
    bool startPrepared = false;
    pid_t checker = -1;
    UniqueFd checkPipe;
    JournalExportParser checkParser;
    bool checkAnswered = false;
    std::string checkAnswer;
    bool childRanDuringCheck = false;
    bool lastCheckFailed = false;
    std::chrono::steady_clock::time_point checkDeadline{};
    std::chrono::steady_clock::time_point nextGapCheck{};
    unsigned starts = 0;
    unsigned restarts = 0;
    unsigned failedStarts = 0;
    int lastStartError = 0;
    std::chrono::steady_clock::time_point nextStart{};
};

#endif  // ZEDO_UTILS_LOGSOURCE_JOURNAL_READER_H
