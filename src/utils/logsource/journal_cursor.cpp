/*
 * Splits a cursor on ";" and reads only its s= and i= fields into a JournalSequence, checking each
 * as hex digits. SameJournalEntry compares two cursors by that place when both have one, and by
 * their text otherwise. Fields of other names are passed over, and a second s= or a second i=
 * makes the whole cursor fail.
 */
#include "utils/logsource/journal_cursor.h"

namespace {

constexpr size_t SEQNUM_ID_DIGITS = 32;
constexpr size_t SEQNUM_MAX_DIGITS = 16;

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The id must be exactly 32 hex digits and is kept in lower case: "AB12…" is stored as "ab12…", so
// ids that differ only in case name the same sequence.
bool ParseId(const std::string& text, std::string& id)
{
    if (text.size() != SEQNUM_ID_DIGITS) {
        return false;
    }
    id.clear();
    for (char c : text) {
        const int digit = HexDigit(c);
        if (digit < 0) {
            return false;
        }
        id += "0123456789abcdef"[digit];
    }
    return true;
}

// At most 16 digits of 4 bits each fill 64 bits, so the shift never loses a digit. For example,
// "1f" gives 31.
bool ParseNumber(const std::string& text, uint64_t& number)
{
    if (text.empty() || text.size() > SEQNUM_MAX_DIGITS) {
        return false;
    }
    number = 0;
    for (char c : text) {
        const int digit = HexDigit(c);
        if (digit < 0) {
            return false;
        }
        number = number << 4 | static_cast<uint64_t>(digit);
    }
    return true;
}

}  // namespace

bool ParseJournalCursor(const std::string& cursor, JournalSequence& sequence)
{
    JournalSequence found;
    bool haveId = false;
    bool haveNumber = false;
    size_t start = 0;
    // Because of "<=", a cursor ending in ";" yields a last empty field, and an empty cursor
    // yields one empty field. Neither matches a prefix, and the loop ends once start passes the
    // size.
    while (start <= cursor.size()) {
        size_t end = cursor.find(';', start);
        if (end == std::string::npos) {
            end = cursor.size();
        }
        const std::string field = cursor.substr(start, end - start);
        if (field.compare(0, 2, "s=") == 0) {
            if (haveId || !ParseId(field.substr(2), found.id)) {
                return false;
            }
            haveId = true;
        } else if (field.compare(0, 2, "i=") == 0) {
            if (haveNumber || !ParseNumber(field.substr(2), found.number)) {
                return false;
            }
            haveNumber = true;
        }
        start = end + 1;
    }
    if (!haveId || !haveNumber) {
        return false;
    }
    sequence = std::move(found);
    return true;
}

bool SameJournalEntry(const std::string& a, const std::string& b)
{
    JournalSequence first, second;
    if (ParseJournalCursor(a, first) && ParseJournalCursor(b, second)) {
        return first.id == second.id && first.number == second.number;
    }
    return a == b;
}
