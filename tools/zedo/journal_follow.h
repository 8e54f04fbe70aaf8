// The system journal followed through a journalctl child, its place (the
// cursor of the last safe entry) kept in a state file: the journal's
// counterpart of FollowedLog, with the same contract towards its caller.
//
// Entries are read into a bounded buffer of formatted syslog lines
// (FormatJournalLine), each with its cursor; the reader is polled only when
// the buffer runs low. Read hands buffered lines to the sink while it has
// room. Reached(mark) remembers the cursor of the last line handed on at that
// mark; SaveUpTo(safeMark) saves the newest remembered cursor whose lines are
// all safe: a cursor is never saved when merely read. While the cursor moves
// a save comes at most SAVE_MIN_INTERVAL after the last, SAVE_RETRY_INTERVAL
// after a failed one; a forced save comes at once. An entry without MESSAGE
// gives no line, but its cursor counts as handed on with the line before it.
// Entries the journal removed before they were read are counted and logged
// by the reader (JournalReader); Removed() is their count since Open, across
// the readers a rewind starts.
//
// Not thread-safe: one object is used by one thread.
#ifndef ZEDO_TOOLS_ZEDO_JOURNAL_FOLLOW_H
#define ZEDO_TOOLS_ZEDO_JOURNAL_FOLLOW_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "utils/logsource/journal_reader.h"
#include "utils/logsource/line_splitter.h"

namespace zedo {

// Formatted lines kept between passes: the reader is polled only below
// JOURNAL_BUFFER_LOW, at most JOURNAL_POLL_BYTES of its output at a time.
constexpr size_t JOURNAL_BUFFER_LOW = 256;
constexpr size_t JOURNAL_POLL_BYTES = 64 * 1024;
constexpr char JOURNAL_STATE_NAME[] = "journal.state";
constexpr char JOURNAL_DEFAULT_PROGRAM[] = "/usr/bin/journalctl";

class FollowedJournal {
public:
    // statePath empty: no place is kept.
    FollowedJournal(std::string program, std::vector<std::string> matches, std::string statePath);
    FollowedJournal(const FollowedJournal&) = delete;
    FollowedJournal& operator=(const FollowedJournal&) = delete;

    // Takes up the saved cursor (or, without one, the journal from now).
    // The child is started by the first Read.
    void Open();
    // Hands buffered lines on while the sink has room; false while
    // journalctl does not run (cannot be started).
    bool Read(LineSink& sink);
    // Lines are waiting, or the last poll brought entries.
    bool HasMore() const { return more; }
    // The lines handed on so far end at mark. lastLineCut: the last line
    // handed on is not safe with the others (the batch was cut after it):
    // the cursor before it is remembered at mark - 1.
    void Reached(uint64_t mark, bool lastLineCut = false);
    bool SaveUpTo(uint64_t safeMark, bool force);
    // Reads on after the newest safe cursor (the lines after it come again).
    void RewindToSafe();
    bool Behind() const { return !pending.empty(); }

    const std::vector<std::string>& Matches() const { return matches; }
    const std::string& StatePath() const { return statePath; }
    const std::string& SafeCursor() const { return safe; }
    bool Readable() const { return readable; }
    uint64_t Removed() const { return reader ? reader->Removed() : 0; }

private:
    struct Buffered {
        std::string line;
        std::string cursor;
    };
    struct Checkpoint {
        uint64_t mark;
        std::string cursor;
    };
    void StartReader(const std::string& after, const std::string& from = std::string());
    void Take(const JournalEntry& entry);

    std::string program;
    std::vector<std::string> matches;
    std::string statePath;
    std::string hostName;
    std::unique_ptr<JournalReader> reader;
    std::deque<Buffered> buffer;
    std::string skippedCursor;    // entries without a line read after the last handed (buffer empty)
    std::string handed;           // cursor of the last entry handed on
    std::string first;            // while nothing is safe: the first entry read since the start
    std::string beforeLast;       // cursor before the last line handed on
    bool handedThisRead = false;
    bool readable = true;
    bool more = false;
    std::deque<Checkpoint> pending;  // cursors reached, newer than the safe one
    std::string safe;
    std::string saved;
    bool lastSaveFailed = false;
    std::chrono::steady_clock::time_point lastSave{};
};

}  // namespace zedo

#endif
