// The state file of a journal follower: the cursor of the last journal
// entry whose line is safe, kept across a stop.
//
// Format: three lines of text,
//   zedo-journal-state 1
//   cursor=CURSOR
//   crc=CRC
// where 1 is the version, CURSOR the journal's cursor as journalctl prints
// it (printable ASCII without blanks, at most JOURNAL_CURSOR_MAX_BYTES), and
// CRC the CRC-32 (zlib) of the first two lines (line feeds included), as 8
// lower-case hex digits.
//
// SaveJournalState writes it through AtomicReplace (a reader or a crash sees
// the old cursor or the new one), a new file 0600. LoadJournalState opens the
// path once, non-blocking, under the protected-symlinks rule, and takes only a
// regular file owned by this process's user. No file, or an empty one, is no
// cursor. A file that cannot be taken (unreadable, another user's, too large,
// corrupt, of another version) is logged once at error level ("Journal state
// refused, moved aside."), renamed to <path>.corrupt (or the next free
// <path>.corrupt.N: a copy moved aside before is kept, move_aside.h), and no
// cursor is returned: the caller reads the journal from now. Nothing here
// throws.
#ifndef ZEDO_UTILS_LOGSOURCE_JOURNAL_STATE_H
#define ZEDO_UTILS_LOGSOURCE_JOURNAL_STATE_H

#include <cstddef>
#include <string>

constexpr int JOURNAL_STATE_VERSION = 1;
constexpr size_t JOURNAL_CURSOR_MAX_BYTES = 1024;
constexpr size_t JOURNAL_STATE_MAX_SIZE = 2048;
constexpr const char* JOURNAL_STATE_MAGIC = "zedo-journal-state";

enum class JournalStateLoad { LOADED, ABSENT, REFUSED };

// A cursor a state file can keep (and journalctl can be given).
bool ValidJournalCursor(const std::string& cursor);
// The state file's text for a cursor.
std::string FormatJournalState(const std::string& cursor);
// Parses a state file's text; false with a short reason.
bool ParseJournalState(const std::string& text, std::string& cursor, std::string& reason);

JournalStateLoad LoadJournalState(const std::string& statePath, std::string& cursor);
// False (logged) when the cursor could not be saved; the old file stays.
bool SaveJournalState(const std::string& statePath, const std::string& cursor);

#endif  // ZEDO_UTILS_LOGSOURCE_JOURNAL_STATE_H
