// Counts the journal entries removed before a reader could read them: the
// reasoning over sequence numbers, apart from the journalctl runs that
// answer its questions (JournalReader asks them).
//
// journald removes whole files, the oldest first (a vacuum by size, age or
// number of files). A reader never learns of it: journalctl, told to start
// at an entry that is gone, starts at the next one that is there, and a
// running journalctl whose unread file is removed under it goes on with the
// next file. So the tracker asks the journal itself, at a place P (a cursor
// already read, or the one a reader starts at): "which is the first entry at
// or after P, over every entry (no matches)?" If it is P, or any entry before
// the suspect numbers, nothing after P is gone (the oldest go first). If its
// number F (same sequence id) is past the first suspect number, every number
// from there up to F is gone; those not read are the loss:
// - at a reader's start (no reader runs while it asks): all of them; exact
//   when the reader takes every entry, an upper bound with matches (which of
//   the removed entries would have matched cannot be known);
// - while a reader runs: only up to the last entry read, since what comes
//   after it may still be on its way; an upper bound too, since an entry the
//   reader passed over (no match) and that was removed since is counted.
// The question is due at every start after a cursor, and, while reading,
// after a gap in the numbers read (the next number more than one past the
// last): with matches a gap is the usual case, so the reader asks at most
// once an interval (JournalReaderSettings), and the numbers read since the
// place are kept to be left out of the count. A first entry of another
// sequence id (the journal started anew, wiped) is no gap and cannot be
// counted: it is said as such. A cursor without a sequence place (see
// ParseJournalCursor) is not tracked.
//
// Not thread-safe; no I/O.
#ifndef ZEDO_UTILS_LOGSOURCE_JOURNAL_LOSSES_H
#define ZEDO_UTILS_LOGSOURCE_JOURNAL_LOSSES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "utils/logsource/journal_cursor.h"

// Runs of numbers read since the place kept at most; past it the reader
// asks at once and reads nothing more until the answer.
constexpr size_t JOURNAL_LOSS_READS_MAX = 4096;

enum class JournalCheckOutcome {
    NOTHING_REMOVED,   // the place is there, or nothing unread is gone
    REMOVED,           // removed entries counted
    SEQUENCE_CHANGED,  // the journal holds another sequence now: not counted
    NO_ANSWER,         // the answer holds no sequence place
};

struct JournalCheckResult {
    JournalCheckOutcome outcome = JournalCheckOutcome::NOTHING_REMOVED;
    uint64_t removed = 0;
    std::string after;  // the place asked about
    std::string first;  // the answer
};

class JournalLossTracker {
public:
    // A reader is about to start at cursor: after it (its entry was read) or,
    // with included, at it (its entry is still to read). No reader runs until
    // the question this makes due is answered. A place already due before
    // the cursor is kept (the numbers read from the cursor on are read again).
    void Start(const std::string& cursor, bool included);
    // An entry handed on, in the order read.
    void Read(const std::string& cursor);

    // A question is due, about CheckCursor().
    bool Pending() const { return pending; }
    const std::string& CheckCursor() const { return place; }
    // So many numbers read since the place that it must be asked now.
    bool Full() const { return pending && reads.size() >= JOURNAL_LOSS_READS_MAX; }
    // The answer: the cursor of the first entry at or after CheckCursor() over
    // the whole journal, empty when there is none. readerRan: a reader ran
    // while the question was asked.
    JournalCheckResult Settle(const std::string& first, bool readerRan);
    // No answer could be had: the question is dropped.
    void GiveUp();

    // Entries counted as removed so far.
    uint64_t Removed() const { return removed; }

private:
    void AddRead(uint64_t number);
    uint64_t ReadBetween(uint64_t from, uint64_t end) const;
    void Drop();

    // Everything of sequence id up to through is read or accounted for;
    // lastCursor is a cursor at or before through.
    bool tracking = false;
    std::string id;
    uint64_t through = 0;
    std::string lastCursor;
    // The question due: numbers from `from` on are suspect; place is a
    // cursor before them.
    bool pending = false;
    std::string place;
    std::string placeId;
    uint64_t from = 0;
    std::vector<std::pair<uint64_t, uint64_t>> reads;  // runs [first, last] read since, ascending
    uint64_t removed = 0;
};

#endif  // ZEDO_UTILS_LOGSOURCE_JOURNAL_LOSSES_H
