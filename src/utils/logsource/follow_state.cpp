/*
 * Turns one FollowPosition into the one-line state text and back, and loads or saves that text at
 * a path. FormatFollowState hex-encodes path and head, prints the numbers, and prefixes magic,
 * version and the CRC-32 of the body. ParseFollowState checks size, line shape, magic, version and
 * CRC before ParseBody reads the ten fields. LoadFollowState reads the file through
 * ReadOwnStateFile, wipes the text after parsing, and moves aside a file that fails to read or
 * parse; SaveFollowState writes the formatted text through AtomicReplace.
 */
#include "utils/logsource/follow_state.h"

#include <fcntl.h>
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/log.h"
#include "utils/logsource/state_file.h"
#include "utils/safeio/atomic_replace.h"
#include "utils/safeio/move_aside.h"
#include "utils/file/error_text.h"
#include "utils/securec/securec.h"

#define STATE_LOG(level, ...) ZEDO_LOG("file", "src/utils/logsource/follow_state", level, __VA_ARGS__)

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr size_t STATE_FIELD_COUNT = 10;
constexpr size_t CRC_DIGITS = 8;

// Each byte becomes two lower-case digits, high nibble first: "/a" gives "2f61".
std::string Hex(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(HEX_DIGITS[c >> 4]);
        out.push_back(HEX_DIGITS[c & 0xf]);
    }
    return out;
}

int HexValue(char c)
{
    // '\0' is excluded because strchr would find the terminator of HEX_DIGITS and give 16.
    // Upper-case digits give -1.
    const char* at = c != '\0' ? strchr(HEX_DIGITS, c) : nullptr;
    return at != nullptr ? static_cast<int>(at - HEX_DIGITS) : -1;
}

bool Unhex(const std::string& text, std::string& out)
{
    if (text.size() % 2 != 0) {
        return false;
    }
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = HexValue(text[i]);
        int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out.push_back(static_cast<char>(high << 4 | low));
    }
    return true;
}

bool Unsigned(const std::string& text, uint64_t& out)
{
    // Accepts at most 20 digits, all decimal, so no sign or blank reaches strtoull. Leading zeros
    // are taken: "007" reads 7.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // errno is cleared first so that only an ERANGE from this call fails it, as for
    // "18446744073709551616", one past the largest 64-bit value.
    errno = 0;
    unsigned long long value = strtoull(text.c_str(), nullptr, 10);
    out = value;
    return errno == 0;
}

bool Signed(const std::string& text, int64_t& out)
{
    bool negative = !text.empty() && text[0] == '-';
    uint64_t magnitude = 0;
    // The magnitude may not pass INT64_MAX, so "-9223372036854775808" is refused. "-0" reads 0,
    // and "--1" fails in Unsigned.
    if (!Unsigned(negative ? text.substr(1) : text, magnitude) || magnitude > static_cast<uint64_t>(INT64_MAX)) {
        return false;
    }
    out = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

uint32_t Checksum(const std::string& body)
{
    return static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
}

std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> words;
    size_t at = 0;
    // The <= picks up the word after the last blank: "a b" (size 3) gives "a" and then "b", with
    // at ending at 4. Every blank splits, so two blanks in a row give an empty word, and an empty
    // text gives one empty word.
    while (at <= text.size()) {
        size_t space = text.find(' ', at);
        if (space == std::string::npos) {
            space = text.size();
        }
        words.push_back(text.substr(at, space - at));
        at = space + 1;
    }
    return words;
}

// The value of "name=value", or false.
bool Field(const std::string& word, const char* name, std::string& value)
{
    size_t length = strlen(name);
    // The word must be the name followed by '='; an empty value passes here.
    if (word.size() < length + 1 || word.compare(0, length, name) != 0 || word[length] != '=') {
        return false;
    }
    value = word.substr(length + 1);
    return true;
}

bool ParseBody(const std::string& body, FollowPosition& out)
{
    std::vector<std::string> words = Words(body);
    // Exactly ten words in the fixed order of names below; a doubled blank or a field out of place
    // makes parsing fail.
    if (words.size() != STATE_FIELD_COUNT) {
        return false;
    }
    std::string v[STATE_FIELD_COUNT];
    const char* names[STATE_FIELD_COUNT] = {"path", "dev", "ino", "off", "head", "mtime", "rot", "rdev", "rino", "roff"};
    for (size_t i = 0; i < STATE_FIELD_COUNT; ++i) {
        if (!Field(words[i], names[i], v[i])) {
            return false;
        }
    }
    uint64_t rotating = 0;
    FollowPosition p;
    // Every field is read into p, and out changes only when all of them pass. The path must be
    // absolute with no NUL byte, offsets must not be negative, head may be at most HEAD_SIZE
    // bytes, and rot must be 0 or 1.
    bool ok = Unhex(v[0], p.path) && !p.path.empty() && p.path[0] == '/' && Unsigned(v[1], p.device) &&
              Unsigned(v[2], p.inode) && Signed(v[3], p.offset) && p.offset >= 0 && Unhex(v[4], p.head) &&
              p.head.size() <= HEAD_SIZE && Signed(v[5], p.modified) && Unsigned(v[6], rotating) && rotating <= 1 &&
              Unsigned(v[7], p.rotatedDevice) && Unsigned(v[8], p.rotatedInode) && Signed(v[9], p.rotatedOffset) &&
              p.rotatedOffset >= 0 && p.path.find('\0') == std::string::npos;
    if (!ok) {
        return false;
    }
    p.rotating = rotating == 1;
    out = p;
    return true;
}

void MoveStateAside(const std::string& statePath, const char* reason)
{
    std::string movedTo;
    bool moved = MoveAside(AT_FDCWD, statePath, movedTo);
    // errno is taken before logging, which may change it, so the second line reports the move's
    // own error.
    int error = errno;
    STATE_LOG(LOG_ERROR, "Follow state refused, moved aside.[stateFile=%s reason=%s movedTo=%s]", statePath.c_str(),
              reason, movedTo.c_str());
    if (!moved) {
        ErrorText text(error);
        STATE_LOG(LOG_ERROR, "Failed to move follow state aside.[stateFile=%s errorStr=%s]", statePath.c_str(),
                  text.Get());
    }
}

}  // namespace

std::string FormatFollowState(const FollowPosition& position)
{
    char numbers[256];
    (void)snprintf_s(numbers, sizeof(numbers), sizeof(numbers) - 1,
                     " dev=%" PRIu64 " ino=%" PRIu64 " off=%" PRId64, position.device, position.inode,
                     position.offset);
    char more[256];
    (void)snprintf_s(more, sizeof(more), sizeof(more) - 1,
                     " mtime=%" PRId64 " rot=%d rdev=%" PRIu64 " rino=%" PRIu64 " roff=%" PRId64, position.modified,
                     position.rotating ? 1 : 0, position.rotatedDevice, position.rotatedInode,
                     position.rotatedOffset);
    // The CRC covers only this body, so FormatFollowState and ParseFollowState must build and
    // split it the same way.
    std::string body = "path=" + Hex(position.path) + numbers + " head=" + Hex(position.head) + more;
    char prefix[64];
    (void)snprintf_s(prefix, sizeof(prefix), sizeof(prefix) - 1, "%s %d %08" PRIx32 " ", FOLLOW_STATE_MAGIC,
                     FOLLOW_STATE_VERSION, Checksum(body));
    return prefix + body + "\n";
}

bool ParseFollowState(const std::string& text, const std::string& expectedPath, FollowPosition& out,
                      std::string& reason)
{
    if (text.size() > FOLLOW_STATE_MAX_SIZE) {
        reason = "too large";
        return false;
    }
    // The text must hold exactly one line feed, as its last byte; an empty text or a second line
    // is corrupt.
    if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) {
        reason = "corrupt";
        return false;
    }
    std::string line = text.substr(0, text.size() - 1);
    std::string magic = std::string(FOLLOW_STATE_MAGIC) + " ";
    if (line.compare(0, magic.size(), magic) != 0) {
        reason = "corrupt";
        return false;
    }
    size_t versionEnd = line.find(' ', magic.size());
    // When no blank follows the version, npos makes this substring the rest of the line, and the
    // test below then refuses it.
    std::string versionText = line.substr(magic.size(), versionEnd - magic.size());
    uint64_t version = 0;
    if (versionEnd == std::string::npos || !Unsigned(versionText, version)) {
        reason = "corrupt";
        return false;
    }
    if (version != static_cast<uint64_t>(FOLLOW_STATE_VERSION)) {
        reason = "another version";
        return false;
    }
    // Example: magic plus blank is 18 bytes, "1" sits at 18 and its blank at 19. The CRC then
    // spans bytes 20 to 27, byte 28 must be a blank, and the body starts at 29.
    size_t bodyStart = versionEnd + 1 + CRC_DIGITS + 1;
    if (line.size() < bodyStart || line[bodyStart - 1] != ' ') {
        reason = "corrupt";
        return false;
    }
    std::string crcText = line.substr(versionEnd + 1, CRC_DIGITS);
    std::string body = line.substr(bodyStart);
    char expectedCrc[CRC_DIGITS + 1];
    (void)snprintf_s(expectedCrc, sizeof(expectedCrc), sizeof(expectedCrc) - 1, "%08" PRIx32, Checksum(body));
    if (crcText != expectedCrc) {
        reason = "checksum mismatch";
        return false;
    }
    FollowPosition parsed;
    if (!ParseBody(body, parsed)) {
        reason = "corrupt";
        return false;
    }
    if (!expectedPath.empty() && parsed.path != expectedPath) {
        reason = "for another path";
        return false;
    }
    out = parsed;
    return true;
}

FollowStateLoad LoadFollowState(const std::string& statePath, const std::string& followedPath, FollowPosition& out)
{
    try {
        std::string text;
        const char* readFailure = "";
        bool missing = false;
        // missing separates an absent file from one that exists but could not be read; only the
        // second kind is moved aside.
        if (!ReadOwnStateFile(statePath, FOLLOW_STATE_MAX_SIZE, text, readFailure, missing)) {
            if (missing) {
                return FollowStateLoad::ABSENT;
            }
            MoveStateAside(statePath, readFailure);
            return FollowStateLoad::REFUSED;
        }
        if (text.empty()) {
            return FollowStateLoad::ABSENT;  // made before its first save
        }
        std::string reason;
        bool parsed = ParseFollowState(text, followedPath, out, reason);
        (void)memset_s(&text[0], text.size(), 0, text.size());
        if (!parsed) {
            MoveStateAside(statePath, reason.c_str());
            return FollowStateLoad::REFUSED;
        }
        return FollowStateLoad::LOADED;
    } catch (...) {
        STATE_LOG(LOG_ERROR, "Follow state refused, moved aside.[stateFile=%s reason=%s movedTo=%s]",
                  statePath.c_str(), "no memory", "");
        return FollowStateLoad::REFUSED;
    }
}

bool SaveFollowState(const std::string& statePath, const FollowPosition& position)
{
    try {
        std::string text = FormatFollowState(position);
        // A first save makes the file 0600; later ones keep its mode.
        AtomicReplace replace("follow state", S_IRUSR | S_IWUSR);
        bool saved = replace.Begin(statePath) && replace.Write(text.data(), text.size()) && replace.Commit();
        if (!saved) {
            STATE_LOG(LOG_ERROR, "Failed to save follow state.[stateFile=%s]", statePath.c_str());
        }
        return saved;
    } catch (...) {
        STATE_LOG(LOG_ERROR, "Failed to save follow state.[stateFile=%s]", statePath.c_str());
        return false;
    }
}
