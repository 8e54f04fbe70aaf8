/*
 * Reads and writes a journal follower's state file, which holds a header line with magic and
 * version, a cursor line, and a CRC-32 line over the two lines before it. FormatJournalState
 * builds that text, and SaveJournalState hands it to AtomicReplace. LoadJournalState reads the
 * file through ReadOwnStateFile, then ParseJournalState checks size, header, checksum and cursor,
 * in that order. A missing or empty file gives ABSENT; any other file that cannot be read or
 * parsed is moved aside with its reason logged, and the caller gets REFUSED. Exceptions in loading
 * and saving are caught and become REFUSED or false.
 */
#include "utils/logsource/journal_state.h"

#include <fcntl.h>
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/log.h"
#include "utils/file/error_text.h"
#include "utils/logsource/state_file.h"
#include "utils/safeio/atomic_replace.h"
#include "utils/safeio/move_aside.h"
#include "utils/securec/securec.h"

#define JSTATE_LOG(level, ...) ZEDO_LOG("file", "src/utils/logsource/journal_state", level, __VA_ARGS__)

namespace {

constexpr char CURSOR_PREFIX[] = "cursor=";
constexpr char CRC_PREFIX[] = "crc=";
constexpr size_t CRC_DIGITS = 8;

// Seeds zlib's crc32 with its initial value and runs it over the whole body. The result is printed
// as 8 zero-padded lower-case hex digits, so a CRC of 0x1a2b gives "00001a2b"; text has room for
// the 8 digits and the terminator.
std::string CrcText(const std::string& body)
{
    const uint32_t crc = static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    char text[CRC_DIGITS + 1];
    (void)snprintf_s(text, sizeof(text), sizeof(text) - 1, "%08" PRIx32, crc);
    return text;
}

std::string Header()
{
    return std::string(JOURNAL_STATE_MAGIC) + " " + std::to_string(JOURNAL_STATE_VERSION) + "\n";
}

void MoveStateAside(const std::string& statePath, const char* reason)
{
    std::string movedTo;
    bool moved = MoveAside(AT_FDCWD, statePath, movedTo);
    // Saved right after MoveAside, because the log call that follows may change errno.
    int error = errno;
    JSTATE_LOG(LOG_ERROR, "Journal state refused, moved aside.[stateFile=%s reason=%s movedTo=%s]", statePath.c_str(),
               reason, movedTo.c_str());
    if (!moved) {
        ErrorText text(error);
        JSTATE_LOG(LOG_ERROR, "Failed to move journal state aside.[stateFile=%s errorStr=%s]", statePath.c_str(),
                   text.Get());
    }
}

}  // namespace

// Accepts 1 to JOURNAL_CURSOR_MAX_BYTES bytes, each in '!'..'~'. A space, tab, line feed or any
// byte above '~' rejects the cursor, which keeps it on one state-file line.
bool ValidJournalCursor(const std::string& cursor)
{
    if (cursor.empty() || cursor.size() > JOURNAL_CURSOR_MAX_BYTES) {
        return false;
    }
    for (unsigned char c : cursor) {
        if (c <= ' ' || c > '~') {
            return false;
        }
    }
    return true;
}

// The cursor is not checked here. For example, the cursor "s=ab" gives "zedo-journal-state
// 1\ncursor=s=ab\n", then "crc=", the CRC of exactly that body, and a line feed.
std::string FormatJournalState(const std::string& cursor)
{
    const std::string body = Header() + CURSOR_PREFIX + cursor + "\n";
    return body + CRC_PREFIX + CrcText(body) + "\n";
}

bool ParseJournalState(const std::string& text, std::string& cursor, std::string& reason)
{
    if (text.size() > JOURNAL_STATE_MAX_SIZE) {
        reason = "too large";
        return false;
    }
    // The magic alone is compared before the whole header, so a file of this kind with another
    // version number is reported as "another version" rather than "corrupt".
    const std::string magic = std::string(JOURNAL_STATE_MAGIC) + " ";
    const size_t firstEnd = text.find('\n');
    if (text.compare(0, magic.size(), magic) != 0 || firstEnd == std::string::npos) {
        reason = "corrupt";
        return false;
    }
    if (text.compare(0, firstEnd + 1, Header()) != 0) {
        reason = "another version";
        return false;
    }
    const size_t secondEnd = text.find('\n', firstEnd + 1);
    if (secondEnd == std::string::npos) {
        reason = "corrupt";
        return false;
    }
    // The checksum covers the first two lines with their line feeds. Everything after the second
    // line feed must be exactly the crc line, so a trailing byte or a missing final line feed
    // fails as a mismatch.
    const std::string body = text.substr(0, secondEnd + 1);
    const std::string crcLine = text.substr(secondEnd + 1);
    if (crcLine != std::string(CRC_PREFIX) + CrcText(body) + "\n") {
        reason = "checksum mismatch";
        return false;
    }
    const std::string cursorLine = text.substr(firstEnd + 1, secondEnd - firstEnd - 1);
    const size_t prefix = sizeof(CURSOR_PREFIX) - 1;
    // The cursor is validated even when the checksum matches, because FormatJournalState writes
    // whatever cursor it is given.
    if (cursorLine.compare(0, prefix, CURSOR_PREFIX) != 0 || !ValidJournalCursor(cursorLine.substr(prefix))) {
        reason = "corrupt";
        return false;
    }
    // The cursor out-parameter is written only on success; every failure leaves it as it was.
    cursor = cursorLine.substr(prefix);
    return true;
}

JournalStateLoad LoadJournalState(const std::string& statePath, std::string& cursor)
{
    try {
        std::string text;
        const char* readFailure = "";
        bool missing = false;
        if (!ReadOwnStateFile(statePath, JOURNAL_STATE_MAX_SIZE, text, readFailure, missing)) {
            if (missing) {
                return JournalStateLoad::ABSENT;
            }
            MoveStateAside(statePath, readFailure);
            return JournalStateLoad::REFUSED;
        }
        // An empty file counts as no cursor and is left in place, not moved aside.
        if (text.empty()) {
            return JournalStateLoad::ABSENT;
        }
        std::string reason;
        if (!ParseJournalState(text, cursor, reason)) {
            MoveStateAside(statePath, reason.c_str());
            return JournalStateLoad::REFUSED;
        }
        return JournalStateLoad::LOADED;
    } catch (...) {
        JSTATE_LOG(LOG_ERROR, "Journal state refused, moved aside.[stateFile=%s reason=%s movedTo=%s]",
                   statePath.c_str(), "no memory", "");
        return JournalStateLoad::REFUSED;
    }
}

bool SaveJournalState(const std::string& statePath, const std::string& cursor)
{
    try {
        const std::string text = FormatJournalState(cursor);
        AtomicReplace replace("journal state", S_IRUSR | S_IWUSR);
        // Each step runs only if the one before it succeeded. The new file's mode is owner read
        // and write only.
        const bool saved = replace.Begin(statePath) && replace.Write(text.data(), text.size()) && replace.Commit();
        if (!saved) {
            JSTATE_LOG(LOG_ERROR, "Failed to save journal state.[stateFile=%s]", statePath.c_str());
        }
        return saved;
    } catch (...) {
        JSTATE_LOG(LOG_ERROR, "Failed to save journal state.[stateFile=%s]", statePath.c_str());
        return false;
    }
}
