#include "utils/logsource/follow_states.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/log.h"
#include "utils/file/error_text.h"
#include "utils/file/my_file.h"
#include "utils/logsource/state_file.h"
#include "utils/safeio/atomic_replace.h"
#include "utils/safeio/move_aside.h"
#include "utils/safeio/safe_open.h"
#include "utils/securec/securec.h"

#define STATES_LOG(level, ...) ZEDO_LOG("file", "src/utils/logsource/follow_states", level, __VA_ARGS__)

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr size_t CRC_DIGITS = 8;
constexpr size_t CRC_CHUNK = size_t{1} << 30;
constexpr int LOCK_ATTEMPTS = 10;
constexpr mode_t PRIVATE_MODE = S_IRUSR | S_IWUSR;
// The longest a first line, and an entry line less its hex texts, can be.
constexpr size_t FIRST_LINE_MAX = 64;
constexpr size_t ENTRY_FIXED_MAX = 256;
// "path=2f dev=0 ino=0 off=0 head= mtime=0 rot=0 rdev=0 rino=0 roff=0\n"
constexpr size_t SHORTEST_ENTRY = 67;

// The value of a lower-case hex digit, -1 for any other byte.
struct HexTable {
    signed char value[256];
    constexpr HexTable() : value()
    {
        for (signed char& v : value) {
            v = -1;
        }
        for (int i = 0; i < 16; ++i) {
            value[static_cast<unsigned char>(HEX_DIGITS[i])] = static_cast<signed char>(i);
        }
    }
};
constexpr HexTable HEX_TABLE;

uint32_t Checksum(const char* data, size_t size)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        size_t chunk = std::min(size, CRC_CHUNK);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(chunk));
        data += chunk;
        size -= chunk;
    }
    return static_cast<uint32_t>(crc);
}

void AppendHex(std::string& out, const std::string& bytes)
{
    size_t at = out.size();
    out.resize(at + bytes.size() * 2);
    char* to = &out[at];
    for (unsigned char c : bytes) {
        *to++ = HEX_DIGITS[c >> 4];
        *to++ = HEX_DIGITS[c & 0xf];
    }
}

template <typename Number>
void AppendNumber(std::string& out, Number value)
{
    char digits[24];
    std::to_chars_result written = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(digits, written.ptr);
}

void AppendEntry(std::string& out, const FollowPosition& p)
{
    out += "path=";
    AppendHex(out, p.path);
    out += " dev=";
    AppendNumber(out, p.device);
    out += " ino=";
    AppendNumber(out, p.inode);
    out += " off=";
    AppendNumber(out, p.offset);
    out += " head=";
    AppendHex(out, p.head);
    out += " mtime=";
    AppendNumber(out, p.modified);
    out += p.rotating ? " rot=1 rdev=" : " rot=0 rdev=";
    AppendNumber(out, p.rotatedDevice);
    out += " rino=";
    AppendNumber(out, p.rotatedInode);
    out += " roff=";
    AppendNumber(out, p.rotatedOffset);
    out += '\n';
}

// The whole text into out, reusing its memory: the first line is written
// with room for the checksum, which is filled in once the entries are.
void FormatInto(std::string& out, const std::vector<FollowPosition>& places)
{
    size_t size = FIRST_LINE_MAX;
    for (const FollowPosition& p : places) {
        size += ENTRY_FIXED_MAX + 2 * (p.path.size() + p.head.size());
    }
    out.clear();
    out.reserve(size);  // one allocation, none when a former save's will do
    out += FOLLOW_STATES_MAGIC;
    out += ' ';
    AppendNumber(out, FOLLOW_STATES_VERSION);
    out += ' ';
    const size_t crcAt = out.size();
    out.append(CRC_DIGITS, '0');
    out += ' ';
    AppendNumber(out, places.size());
    out += '\n';
    const size_t bodyAt = out.size();
    for (const FollowPosition& p : places) {
        AppendEntry(out, p);
    }
    const uint32_t crc = Checksum(out.data() + bodyAt, out.size() - bodyAt);
    for (size_t i = 0; i < CRC_DIGITS; ++i) {
        out[crcAt + i] = HEX_DIGITS[(crc >> (4 * (CRC_DIGITS - 1 - i))) & 0xf];
    }
}

// Reads one line's fields in place. Every number and hex text has one
// spelling only, so that a text that parses is the text its places format
// to.
class Cursor {
public:
    Cursor(const char* begin, const char* end) : at(begin), end(end) {}

    bool Literal(std::string_view text)
    {
        if (static_cast<size_t>(end - at) < text.size() || memcmp(at, text.data(), text.size()) != 0) {
            return false;
        }
        at += text.size();
        return true;
    }

    // Lower-case hex up to the next blank or the end, at most maxBytes.
    bool Hex(std::string& out, size_t maxBytes, std::string_view* text = nullptr)
    {
        const void* blank = memchr(at, ' ', static_cast<size_t>(end - at));
        const char* stop = blank != nullptr ? static_cast<const char*>(blank) : end;
        const auto length = static_cast<size_t>(stop - at);
        if (length % 2 != 0 || length / 2 > maxBytes) {
            return false;
        }
        out.resize(length / 2);
        // Checked once at the end: a loop without branches runs fast.
        int invalid = 0;
        for (size_t i = 0; i < length / 2; ++i) {
            int high = HEX_TABLE.value[static_cast<unsigned char>(at[2 * i])];
            int low = HEX_TABLE.value[static_cast<unsigned char>(at[2 * i + 1])];
            invalid |= high | low;
            out[i] = static_cast<char>(static_cast<unsigned>(high) << 4 | static_cast<unsigned>(low));
        }
        if (invalid < 0) {
            return false;
        }
        if (text != nullptr) {
            *text = std::string_view(at, length);
        }
        at = stop;
        return true;
    }

    bool Crc(uint32_t& out)
    {
        if (static_cast<size_t>(end - at) < CRC_DIGITS) {
            return false;
        }
        uint32_t value = 0;
        for (size_t i = 0; i < CRC_DIGITS; ++i) {
            int digit = HEX_TABLE.value[static_cast<unsigned char>(at[i])];
            if (digit < 0) {
                return false;
            }
            value = value << 4 | static_cast<uint32_t>(digit);
        }
        at += CRC_DIGITS;
        out = value;
        return true;
    }

    // Decimal digits without a leading zero (but "0"), within 64 bits.
    bool Unsigned(uint64_t& out)
    {
        const char* start = at;
        uint64_t value = 0;
        while (at < end && *at >= '0' && *at <= '9') {
            const auto digit = static_cast<uint64_t>(*at - '0');
            if (value > (UINT64_MAX - digit) / 10) {
                return false;
            }
            value = value * 10 + digit;
            ++at;
        }
        const auto length = static_cast<size_t>(at - start);
        if (length == 0 || (length > 1 && *start == '0')) {
            return false;
        }
        out = value;
        return true;
    }

    bool Signed(int64_t& out)
    {
        const bool negative = at < end && *at == '-';
        if (negative) {
            ++at;
        }
        uint64_t magnitude = 0;
        if (!Unsigned(magnitude)) {
            return false;
        }
        if (negative) {
            if (magnitude == 0 || magnitude - 1 > static_cast<uint64_t>(INT64_MAX)) {
                return false;
            }
            out = -static_cast<int64_t>(magnitude - 1) - 1;
            return true;
        }
        if (magnitude > static_cast<uint64_t>(INT64_MAX)) {
            return false;
        }
        out = static_cast<int64_t>(magnitude);
        return true;
    }

    bool AtEnd() const { return at == end; }

private:
    const char* at;
    const char* end;
};

bool ParseEntry(const char* begin, const char* end, FollowPosition& p, std::string_view& pathText)
{
    Cursor c(begin, end);
    uint64_t rotating = 0;
    bool ok = c.Literal("path=") && c.Hex(p.path, SIZE_MAX, &pathText) && c.Literal(" dev=") && c.Unsigned(p.device) &&
              c.Literal(" ino=") && c.Unsigned(p.inode) && c.Literal(" off=") && c.Signed(p.offset) &&
              c.Literal(" head=") && c.Hex(p.head, HEAD_SIZE) && c.Literal(" mtime=") && c.Signed(p.modified) &&
              c.Literal(" rot=") && c.Unsigned(rotating) && rotating <= 1 && c.Literal(" rdev=") &&
              c.Unsigned(p.rotatedDevice) && c.Literal(" rino=") && c.Unsigned(p.rotatedInode) &&
              c.Literal(" roff=") && c.Signed(p.rotatedOffset) && c.AtEnd();
    p.rotating = rotating == 1;
    return ok && FollowStateStorable(p) == nullptr;
}

// The paths seen so far, to find a second place of one path: open
// addressing over one array, no allocation per path (a node set spends most
// of a large file's parse on its nodes).
class PathSet {
public:
    explicit PathSet(size_t count)
    {
        size_t size = 16;
        while (size < 2 * count) {
            size *= 2;
        }
        slots.resize(size);
    }

    // False when path was there already.
    bool Insert(std::string_view path)
    {
        if (2 * (used + 1) > slots.size()) {
            Grow();
        }
        const size_t hash = std::hash<std::string_view>()(path);
        Slot& slot = Find(hash, path);
        if (slot.used) {
            return false;
        }
        slot = Slot{hash, path, true};
        ++used;
        return true;
    }

private:
    struct Slot {
        size_t hash = 0;
        std::string_view path;
        bool used = false;
    };

    // The slot that holds path, or the free one where it would go.
    Slot& Find(size_t hash, std::string_view path)
    {
        const size_t mask = slots.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& slot = slots[i];
            if (!slot.used || (slot.hash == hash && slot.path == path)) {
                return slot;
            }
        }
    }

    void Grow()
    {
        std::vector<Slot> old(slots.size() * 2);
        old.swap(slots);
        for (const Slot& slot : old) {
            if (slot.used) {
                Find(slot.hash, slot.path) = slot;
            }
        }
    }

    std::vector<Slot> slots;
    size_t used = 0;
};

// memchr goes through many bytes at a time, std::count one by one.
uint64_t CountLines(const char* at, const char* end)
{
    uint64_t lines = 0;
    while (const void* found = memchr(at, '\n', static_cast<size_t>(end - at))) {
        ++lines;
        at = static_cast<const char*>(found) + 1;
    }
    return lines;
}

bool Refuse(std::vector<FollowPosition>& out, std::string& reason, std::string why)
{
    out.clear();
    reason = std::move(why);
    return false;
}

void MoveStateAside(const std::string& statePath, const char* reason)
{
    std::string movedTo;
    bool moved = MoveAside(AT_FDCWD, statePath, movedTo);
    int error = errno;
    STATES_LOG(LOG_ERROR, "Follow state refused, moved aside.[stateFile=%s reason=%s movedTo=%s]", statePath.c_str(),
               reason, movedTo.c_str());
    if (!moved) {
        ErrorText text(error);
        STATES_LOG(LOG_ERROR, "Failed to move follow state aside.[stateFile=%s errorStr=%s]", statePath.c_str(),
                   text.Get());
    }
}

void Wipe(std::string& text)
{
    if (!text.empty()) {
        (void)memset_s(&text[0], text.size(), 0, text.size());
    }
}

// The directory part of path without its last slash ("." for none).
std::string DirectoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string DirectoryPrefix(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool TmpfileUnsupported(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// A link of an unnamed file cannot be made here: no /proc and no right to
// link by descriptor, or a file system that refuses it.
bool LinkUnsupported(int error)
{
    return error == ENOENT || error == EPERM || error == EOPNOTSUPP || error == EXDEV || error == EINVAL;
}

std::string ErrorString(int error)
{
    ErrorText text(error);
    return text.Get();
}

}  // namespace

std::string FormatFollowStates(const std::vector<FollowPosition>& places)
{
    std::string text;
    FormatInto(text, places);
    return text;
}

const char* FollowStateStorable(const FollowPosition& place)
{
    if (place.path.empty() || place.path[0] != '/') {
        return "path not absolute";
    }
    if (place.path.find('\0') != std::string::npos) {
        return "path holds a NUL byte";
    }
    if (place.offset < 0 || place.rotatedOffset < 0) {
        return "negative offset";
    }
    if (place.head.size() > HEAD_SIZE) {
        return "head too long";
    }
    return nullptr;
}

bool ParseFollowStates(const std::string& text, std::vector<FollowPosition>& out, std::string& reason)
{
    out.clear();
    if (text.size() > FOLLOW_STATES_MAX_SIZE) {
        return Refuse(out, reason, "too large");
    }
    const char* begin = text.data();
    const char* end = begin + text.size();
    const auto* headerEnd = static_cast<const char*>(memchr(begin, '\n', text.size()));
    if (headerEnd == nullptr) {
        return Refuse(out, reason, "corrupt");
    }
    Cursor header(begin, headerEnd);
    uint64_t version = 0;
    if (!header.Literal(FOLLOW_STATES_MAGIC) || !header.Literal(" ") || !header.Unsigned(version) ||
        !header.Literal(" ")) {
        return Refuse(out, reason, "corrupt");
    }
    if (version != static_cast<uint64_t>(FOLLOW_STATES_VERSION)) {
        return Refuse(out, reason, "another version");
    }
    uint32_t crc = 0;
    uint64_t count = 0;
    if (!header.Crc(crc) || !header.Literal(" ") || !header.Unsigned(count) || !header.AtEnd()) {
        return Refuse(out, reason, "corrupt");
    }
    const char* body = headerEnd + 1;
    if (Checksum(body, static_cast<size_t>(end - body)) != crc) {
        return Refuse(out, reason, "checksum mismatch");
    }
    if (body != end && end[-1] != '\n') {
        return Refuse(out, reason, "trailing junk");
    }
    if (CountLines(body, end) != count) {
        return Refuse(out, reason, "count mismatch");
    }
    // No more entries than the shortest line fits: a count of line feeds
    // alone must not size the memory.
    const size_t expected =
        std::min(static_cast<size_t>(count), static_cast<size_t>(end - body) / SHORTEST_ENTRY);
    out.reserve(expected);
    PathSet paths(expected);
    for (const char* line = body; line != end;) {
        const auto* lineEnd = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        out.emplace_back();
        std::string_view pathText;
        if (!ParseEntry(line, lineEnd, out.back(), pathText)) {
            return Refuse(out, reason, "corrupt entry " + std::to_string(out.size()));
        }
        // The hex spelling is unique, so equal paths have equal texts.
        if (!paths.Insert(pathText)) {
            return Refuse(out, reason, "duplicate path in entry " + std::to_string(out.size()));
        }
        line = lineEnd + 1;
    }
    return true;
}

FollowStateLoad LoadFollowStates(const std::string& statePath, std::vector<FollowPosition>& out)
{
    out.clear();
    std::string text;
    try {
        const char* readFailure = "";
        bool missing = false;
        if (!ReadOwnStateFile(statePath, FOLLOW_STATES_MAX_SIZE, text, readFailure, missing)) {
            Wipe(text);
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
        bool parsed = ParseFollowStates(text, out, reason);
        Wipe(text);
        if (!parsed) {
            MoveStateAside(statePath, reason.c_str());
            return FollowStateLoad::REFUSED;
        }
        return FollowStateLoad::LOADED;
    } catch (...) {
        Wipe(text);
        out.clear();
        STATES_LOG(LOG_ERROR, "Follow state refused, moved aside.[stateFile=%s reason=%s movedTo=%s]",
                   statePath.c_str(), "no memory", "");
        return FollowStateLoad::REFUSED;
    }
}

FollowStatesFile::FollowStatesFile(bool unnamedTemporary) : unnamedTemporary(unnamedTemporary) {}

FollowStatesFile::~FollowStatesFile()
{
    ReleaseLock();
    Wipe(text);
}

bool FollowStatesFile::Open(const std::string& statePath, std::string& error)
{
    ReleaseLock();
    directory.Reset();
    shownPath = statePath;
    mode = PRIVATE_MODE;
    failing = false;
    failedSaves = 0;
    leavingOut = false;
    try {
        SafeOpenResult found;
        if (!SafeOpen(statePath, O_RDONLY, true, found)) {
            const int e = errno;
            const std::string why = found.refusal != SafeOpenRefusal::NONE
                                        ? std::string("refused: ") + SafeOpenRefusalText(found.refusal)
                                    : IsNotRegularFileError(e) ? std::string("not a regular file")
                                                               : ErrorString(e);
            error = statePath + ": " + why;
            return false;
        }
        // A file made readable for a group or others stays so; write
        // permission is for the writer alone.
        if (found.file.IsOpen() && found.info.st_uid == geteuid()) {
            mode = PRIVATE_MODE | (found.info.st_mode & (S_IRGRP | S_IROTH));
        }
        const std::string where = statePath + ": its directory " + DirectoryOf(found.resolvedPath);
        UniqueFd opened(openat(found.directory.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st;
        if (!opened || fstat(opened.Get(), &st) != 0) {
            error = where + " cannot be opened: " + ErrorString(errno);
            return false;
        }
        // As the agent's state directory: nobody but its user (or root)
        // can put a name in it, so the fixed names of the temporary and the
        // lock are safe there.
        if (st.st_uid != 0 && st.st_uid != geteuid()) {
            error = where + " is owned by neither root nor this process's user (uid " + std::to_string(geteuid()) + ")";
            return false;
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            error = where + " is writable by others";
            return false;
        }
        if (faccessat(opened.Get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
            error = where + " cannot be written: " + ErrorString(errno);
            return false;
        }
        directory = std::move(opened);
        name = found.name;
        tempName = "." + name + FOLLOW_STATES_TEMP_SUFFIX;
        lockName = "." + name + ATOMIC_LOCK_SUFFIX;
        shownPath = found.resolvedPath;
        if (!TakeLock(error)) {
            directory.Reset();
            return false;
        }
        RemoveStaleTemporary();
        return true;
    } catch (...) {
        ReleaseLock();
        directory.Reset();
        error = statePath + ": no memory";
        return false;
    }
}

// flock on the lock file, never waiting. A holder that lets go removes the
// lock file, so the one locked here must still be the one of that name.
bool FollowStatesFile::TakeLock(std::string& error)
{
    const std::string lockPath = DirectoryPrefix(shownPath) + lockName;
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        UniqueFd fd(openat(directory.Get(), lockName.c_str(),
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, PRIVATE_MODE));
        struct stat held;
        if (!fd || fstat(fd.Get(), &held) != 0) {
            error = lockPath + ": cannot be opened: " + ErrorString(errno);
            return false;
        }
        if (!S_ISREG(held.st_mode)) {
            error = lockPath + ": not a regular file";
            return false;
        }
        if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
            error = errno == EWOULDBLOCK ? shownPath + ": another writer holds its lock " + lockPath
                                         : lockPath + ": cannot be locked: " + ErrorString(errno);
            return false;
        }
        struct stat named;
        if (fstatat(directory.Get(), lockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            lock = std::move(fd);
            return true;
        }
    }
    error = shownPath + ": its lock " + lockPath + " keeps changing";
    return false;
}

void FollowStatesFile::ReleaseLock()
{
    if (lock.IsOpen()) {
        (void)unlinkat(directory.Get(), lockName.c_str(), 0);
        lock.Reset();
    }
}

// Only this writer names the temporary, under the lock: one found at Open
// was left by a writer killed between naming and renaming it.
void FollowStatesFile::RemoveStaleTemporary()
{
    if (unlinkat(directory.Get(), tempName.c_str(), 0) == 0) {
        STATES_LOG(LOG_INFO, "Removed the temporary file of an interrupted save.[stateFile=%s tempFile=%s]",
                   shownPath.c_str(), (DirectoryPrefix(shownPath) + tempName).c_str());
    }
}

bool FollowStatesFile::Save(const std::vector<FollowPosition>& places)
{
    if (!directory) {
        ReportFailure("open", "not open");
        return false;
    }
    try {
        std::vector<FollowPosition> kept;
        FormatInto(text, FilterStorable(places, kept) ? places : kept);
        if (text.size() > FOLLOW_STATES_MAX_SIZE) {
            ReportFailure("format", "too large");
            return false;
        }
        const char* step = "";
        if (!ReplaceWith(text, step)) {
            ReportFailure(step, ErrorString(errno).c_str());
            return false;
        }
    } catch (...) {
        ReportFailure("format", "no memory");
        return false;
    }
    ReportRecovery();
    return true;
}

// True when every place can be kept; otherwise kept receives those that can
// (the first of each path), and the first left out is logged.
bool FollowStatesFile::FilterStorable(const std::vector<FollowPosition>& places, std::vector<FollowPosition>& kept)
{
    PathSet paths(places.size());
    size_t firstBad = places.size();
    const char* why = nullptr;
    size_t leftOut = 0;
    for (size_t i = 0; i < places.size(); ++i) {
        const char* fault = FollowStateStorable(places[i]);
        if (fault == nullptr && !paths.Insert(places[i].path)) {
            fault = "duplicate path";
        }
        if (fault == nullptr) {
            continue;
        }
        if (leftOut++ == 0) {
            firstBad = i;
            why = fault;
        }
    }
    if (leftOut == 0) {
        leavingOut = false;
        return true;
    }
    if (!leavingOut) {
        leavingOut = true;
        STATES_LOG(LOG_ERROR, "Follow state left out of the save.[stateFile=%s path=%s reason=%s leftOut=%zu]",
                   shownPath.c_str(), places[firstBad].path.c_str(), why, leftOut);
    }
    PathSet keptPaths(places.size());
    kept.reserve(places.size() - leftOut);
    for (const FollowPosition& p : places) {
        if (FollowStateStorable(p) == nullptr && keptPaths.Insert(p.path)) {
            kept.push_back(p);
        }
    }
    return false;
}

// The new text in a temporary, renamed over the file, the directory
// synced. False with step and errno set when a call failed.
bool FollowStatesFile::ReplaceWith(const std::string& content, const char*& step)
{
    bool written = false;
    if (unnamedTemporary) {
        TempResult result = WriteTemporary(content, true, step);
        if (result == TempResult::FAILED) {
            return false;
        }
        written = result == TempResult::WRITTEN;
        if (!written) {
            unnamedTemporary = false;  // not here: the named one from now on
        }
    }
    if (!written && WriteTemporary(content, false, step) != TempResult::WRITTEN) {
        return false;
    }
    if (renameat(directory.Get(), tempName.c_str(), directory.Get(), name.c_str()) != 0) {
        const int error = errno;
        (void)unlinkat(directory.Get(), tempName.c_str(), 0);
        errno = error;
        step = "rename";
        return false;
    }
    if (fsync(directory.Get()) != 0) {
        step = "sync directory";  // renamed, but maybe not for a crash
        return false;
    }
    return true;
}

// Writes content to a new file, synced, under tempName: unnamed while being
// written (a writer killed meanwhile leaves nothing) and linked when
// complete, or named from the start. UNSUPPORTED: the file system has no
// unnamed files, or cannot link one.
FollowStatesFile::TempResult FollowStatesFile::WriteTemporary(const std::string& content, bool unnamed,
                                                              const char*& step)
{
    UniqueFd fd(unnamed ? openat(directory.Get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, PRIVATE_MODE)
                        : openat(directory.Get(), tempName.c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                                 PRIVATE_MODE));
    if (!fd) {
        if (unnamed && TmpfileUnsupported(errno)) {
            return TempResult::UNSUPPORTED;
        }
        step = "create temporary";
        return TempResult::FAILED;
    }
    bool named = !unnamed;
    auto fail = [&](const char* what) {
        const int error = errno;
        if (named) {
            (void)unlinkat(directory.Get(), tempName.c_str(), 0);
        }
        errno = error;
        step = what;
        return TempResult::FAILED;
    };
    if (!WriteAll(fd.Get(), content.data(), content.size())) {
        return fail("write");
    }
    if (mode != PRIVATE_MODE && fchmod(fd.Get(), mode) != 0) {
        return fail("chmod");
    }
    if (fdatasync(fd.Get()) != 0) {
        return fail("sync");
    }
    if (unnamed) {
        if (!LinkUnnamed(fd.Get())) {
            return LinkUnsupported(errno) ? TempResult::UNSUPPORTED : fail("link temporary");
        }
        named = true;
    }
    if (!fd.Close()) {
        return fail("close");
    }
    return TempResult::WRITTEN;
}

// Names the unnamed file tempName: through /proc, or by its descriptor
// where there is no /proc (which needs a capability). A temporary of a
// failed save is there only when its unlink failed too: it goes.
bool FollowStatesFile::LinkUnnamed(int fd)
{
    char procPath[64];
    (void)snprintf_s(procPath, sizeof(procPath), sizeof(procPath) - 1, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (linkat(AT_FDCWD, procPath, directory.Get(), tempName.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return true;
        }
        if (errno == ENOENT && linkat(fd, "", directory.Get(), tempName.c_str(), AT_EMPTY_PATH) == 0) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
        (void)unlinkat(directory.Get(), tempName.c_str(), 0);
    }
    errno = EEXIST;
    return false;
}

void FollowStatesFile::ReportFailure(const char* step, const char* why)
{
    ++failedSaves;
    if (failing) {
        return;  // one line per run of failures, not one per save
    }
    failing = true;
    STATES_LOG(LOG_ERROR, "Save follow states failed.[stateFile=%s step=%s errorStr=%s]", shownPath.c_str(), step,
               why);
}

// The end of a run of failures, with how many saves it lost.
void FollowStatesFile::ReportRecovery()
{
    if (!failing) {
        return;
    }
    STATES_LOG(LOG_INFO, "Save follow states works again.[stateFile=%s failedSaves=%llu]", shownPath.c_str(),
               static_cast<unsigned long long>(failedSaves));
    failing = false;
    failedSaves = 0;
}
