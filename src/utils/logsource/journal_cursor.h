// Where a journal entry stands in the journal's sequence, read from its
// cursor as journalctl prints it:
//   s=SEQNUM_ID;i=SEQNUM;b=BOOT_ID;m=MONOTONIC;t=REALTIME;x=XOR_HASH
// SEQNUM_ID is 32 hex digits, SEQNUM up to 16. journald numbers every entry
// it writes (to any of its files) one more than the last, within one
// sequence id; a new id starts when the journal starts anew (no file of the
// old sequence left, another machine). Only s= and i= are read here, in any
// order among the others; a cursor without both, or with either malformed,
// has no sequence. Text in, value out: no I/O.
#ifndef ZEDO_UTILS_LOGSOURCE_JOURNAL_CURSOR_H
#define ZEDO_UTILS_LOGSOURCE_JOURNAL_CURSOR_H

#include <cstdint>
#include <string>

struct JournalSequence {
    std::string id;       // SEQNUM_ID in lower case
    uint64_t number = 0;  // SEQNUM
};

bool ParseJournalCursor(const std::string& cursor, JournalSequence& sequence);

// Both cursors name the same entry: the same sequence place when both have
// one, else the same text.
bool SameJournalEntry(const std::string& a, const std::string& b);

#endif  // ZEDO_UTILS_LOGSOURCE_JOURNAL_CURSOR_H
