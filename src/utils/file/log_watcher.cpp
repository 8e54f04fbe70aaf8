#include "utils/file/log_watcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "utils/file/error_text.h"
#include "utils/file/my_file.h"
#include "utils/securec/securec.h"

#define LOGW_LOG(level, ...) ZEDO_LOG("file", "src/utils/file/log_watcher", level, __VA_ARGS__)

namespace {

constexpr int RUN_CMD_FLAGS = 1;
constexpr const char* DECOMPRESS_COMMAND = "gzip -d -k -f -- ";
constexpr const char* COPY_LINK_NAME = "/rotated.gz";
constexpr const char* COPY_PLAIN_NAME = "/rotated";

// A command-line word that the shell takes literally, whatever it holds.
std::string ShellQuote(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += "'";
    return quoted;
}

// Reads up to size bytes from the start of the stream; returns the count.
size_t ReadPrefix(FILE* stream, char* out, size_t size)
{
    size_t total = 0;
    while (total < size) {
        size_t got = fread(out + total, 1, size - total, stream);
        if (got == 0) {
            break;
        }
        total += got;
    }
    return total;
}

// A private directory (mode 0700) in the system's temporary directory that
// receives the decompressed rotated copy; removed with its content when the
// object ends.
class PrivateTempDir {
public:
    PrivateTempDir()
    {
        const char* base = getenv("TMPDIR");
        if (base == nullptr || base[0] != '/') {
            base = "/tmp";
        }
        std::string pattern = std::string(base) + "/zedo-rotated-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) != nullptr) {
            dir = name.data();
        }
    }
    ~PrivateTempDir()
    {
        if (dir.empty()) {
            return;
        }
        (void)unlink((dir + COPY_LINK_NAME).c_str());
        (void)unlink((dir + COPY_PLAIN_NAME).c_str());
        (void)rmdir(dir.c_str());
    }
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;

    bool Valid() const { return !dir.empty(); }
    const std::string& Path() const { return dir; }

private:
    std::string dir;
};

}  // namespace

LogWatcher::LogWatcher()
    : offset(-1), headValid(false), headLength(0), identityValid(false), device(0), inode(0)
{
    (void)memset_s(head, sizeof(head), 0, sizeof(head));
    (void)memset_s(lineBuffer, sizeof(lineBuffer), 0, sizeof(lineBuffer));
}

LogWatcher::~LogWatcher()
{
    (void)memset_s(head, sizeof(head), 0, sizeof(head));
    (void)memset_s(lineBuffer, sizeof(lineBuffer), 0, sizeof(lineBuffer));
}

void LogWatcher::ForgetHead()
{
    (void)memset_s(head, sizeof(head), 0, sizeof(head));
    headValid = false;
    headLength = 0;
}

void LogWatcher::HoldIdentity(dev_t newDevice, ino_t newInode)
{
    identityValid = true;
    device = newDevice;
    inode = newInode;
}

void LogWatcher::SetPath(const std::string& newPath)
{
    try {
        ResolvePath(newPath);
    } catch (...) {
        // No memory for the path: the previous one stays.
    }
}

void LogWatcher::ResolvePath(const std::string& newPath)
{
    if (newPath.empty()) {
        LOGW_LOG(LOG_INFO, "Invalid log path.");
        return;
    }
    char resolved[PATH_MAX + 1];
    (void)memset_s(resolved, sizeof(resolved), 0, sizeof(resolved));
    if (realpath(newPath.c_str(), resolved) == nullptr) {
        LOGW_LOG(LOG_ERROR, "Get file real path failed.");
        return;
    }
    if (path != resolved) {
        // A head and identity captured for another file say nothing here.
        ForgetHead();
        identityValid = false;
    }
    path = resolved;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        offset = static_cast<int64_t>(st.st_size);
        HoldIdentity(st.st_dev, st.st_ino);
        ReadHead();
    }
}

void LogWatcher::ResetOffset()
{
    offset = -1;
}

bool LogWatcher::HasHeadChanged()
{
    return !headValid || !HeadMatches(path);
}

void LogWatcher::ReadHead()
{
    if (headValid) {
        return;
    }
    FileHandle file;
    if (!file.Open(path.c_str(), "r")) {
        return;
    }
    struct stat st;
    if (identityValid && (fstat(fileno(file.Get()), &st) != 0 || st.st_dev != device || st.st_ino != inode)) {
        return;  // another file already stands at the path; the next call sees it
    }
    char captured[HEAD_SIZE + 1];
    (void)memset_s(captured, sizeof(captured), 0, sizeof(captured));
    size_t got = ReadPrefix(file.Get(), captured, HEAD_SIZE);
    if (got < headLength) {
        return;  // never shrink a capture: the file was cut meanwhile
    }
    (void)memcpy_s(head, sizeof(head), captured, sizeof(captured));
    headLength = got;
    headValid = got == HEAD_SIZE;
}

bool LogWatcher::HeadMatches(const std::string& filePath)
{
    FileHandle file;
    if (!file.Open(filePath.c_str(), "r")) {
        return false;
    }
    char captured[HEAD_SIZE + 1];
    (void)memset_s(captured, sizeof(captured), 0, sizeof(captured));
    if (ReadPrefix(file.Get(), captured, HEAD_SIZE) != HEAD_SIZE) {
        return false;
    }
    return strncmp(captured, head, HEAD_SIZE) == 0;
}

bool LogWatcher::CopyBeginsWithHead(const std::string& filePath)
{
    if (headLength == 0) {
        return false;
    }
    FileHandle file;
    if (!file.Open(filePath.c_str(), "r")) {
        return false;
    }
    char captured[HEAD_SIZE + 1];
    (void)memset_s(captured, sizeof(captured), 0, sizeof(captured));
    if (ReadPrefix(file.Get(), captured, headLength) != headLength) {
        return false;
    }
    return memcmp(captured, head, headLength) == 0;
}

void LogWatcher::ReadLines(const std::string& filePath, std::vector<std::string>& lines, bool isRotatedCopy)
{
    FileHandle file;
    if (!file.Open(filePath.c_str(), "r")) {
        LOGW_LOG(LOG_ERROR, "Fail to open log file.[logPath=%s]", filePath.c_str());
        return;
    }
    FILE* stream = file.Get();
    if (!isRotatedCopy) {
        struct stat st;
        if (fstat(fileno(stream), &st) != 0) {
            return;
        }
        if (identityValid && (st.st_dev != device || st.st_ino != inode)) {
            return;  // replaced between the check and the open; the next call rotates
        }
        HoldIdentity(st.st_dev, st.st_ino);
    }
    if (offset < 0) {
        off_t end = -1;
        if (fseeko(stream, 0, SEEK_END) == 0) {
            end = ftello(stream);
        }
        if (end < 0) {
            LOGW_LOG(LOG_ERROR, "Failed to seek to the end of log.[filePath=%s]", path.c_str());
            return;
        }
        offset = static_cast<int64_t>(end);
    } else if (fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0) {
        return;
    }

    auto deliver = [&lines](const char* text, size_t length) { lines.emplace_back(text, strnlen(text, length)); };
    size_t filled = 0;
    for (;;) {
        size_t got = fread(lineBuffer + filled, 1, LINE_BUFFER_SIZE - filled, stream);
        if (got == 0) {
            break;
        }
        filled += got;
        size_t start = 0;
        for (;;) {
            const void* found = memchr(lineBuffer + start, '\n', filled - start);
            if (found == nullptr) {
                break;
            }
            size_t end = static_cast<size_t>(static_cast<const char*>(found) - lineBuffer);
            deliver(lineBuffer + start, end - start);
            offset += static_cast<int64_t>(end - start + 1);
            start = end + 1;
        }
        size_t rest = filled - start;
        if (start > 0 && rest > 0) {
            (void)memmove_s(lineBuffer, LINE_BUFFER_SIZE, lineBuffer + start, rest);
        }
        filled = rest;
        if (filled == LINE_BUFFER_SIZE) {
            // A full buffer without a line feed: the line is longer than a
            // piece, so give out one piece and keep reading the rest of it.
            size_t piece = LINE_BUFFER_SIZE - 1;
            deliver(lineBuffer, piece);
            offset += static_cast<int64_t>(piece);
            lineBuffer[0] = lineBuffer[piece];
            filled = 1;
        }
    }
    if (filled > 0 && isRotatedCopy) {
        // A rotated copy grows no more: its unterminated last line is whole.
        deliver(lineBuffer, filled);
        offset += static_cast<int64_t>(filled);
    }
    // Otherwise the partial last line stays unread: offset still points at
    // its start and the next call reads it again with its line feed.
    (void)memset_s(lineBuffer, sizeof(lineBuffer), 0, sizeof(lineBuffer));
}

bool LogWatcher::ReadCompressedCopy(const std::string& gzPath, std::vector<std::string>& lines)
{
    // The rotated path never reaches the shell: gzip gets a link to it inside
    // a private directory and decompresses next to the link, so the command
    // line holds only our own directory name (quoted), and no file of the
    // user's (an existing <path>.1 included) is written or deleted.
    PrivateTempDir work;
    if (!work.Valid()) {
        LOGW_LOG(LOG_ERROR, "Failed to decompress file.[file=%s]", gzPath.c_str());
        return false;
    }
    std::string link = work.Path() + COPY_LINK_NAME;
    std::string plain = work.Path() + COPY_PLAIN_NAME;
    if (symlink(gzPath.c_str(), link.c_str()) != 0) {
        LOGW_LOG(LOG_ERROR, "Failed to decompress file.[file=%s]", gzPath.c_str());
        return false;
    }
    std::string command = std::string(DECOMPRESS_COMMAND) + ShellQuote(link);
    bool ran = RunCmdInRoot(command, RUN_CMD_FLAGS, lineBuffer, static_cast<int>(LINE_BUFFER_SIZE));
    (void)memset_s(lineBuffer, sizeof(lineBuffer), 0, sizeof(lineBuffer));
    if (!ran) {
        LOGW_LOG(LOG_ERROR, "Failed to decompress file.[file=%s]", gzPath.c_str());
        return false;
    }
    if (!CopyBeginsWithHead(plain)) {
        return false;
    }
    ReadLines(plain, lines, true);
    return true;
}

void LogWatcher::ReadRotatedFile(std::vector<std::string>& lines)
{
    // Candidates: <path>.1, then <path>.1.gz, each recognised by the bytes
    // captured from the start of the followed file. A plain copy beside a
    // compressed one wins, since the compressed one may still be being
    // written by gzip. When nothing was captured (the file was empty at the
    // last read), <path>.1 is still recognised as the followed file renamed
    // by its device and inode; an inode number alone is not trusted when a
    // head exists, since a deleted file's number is soon reused.
    std::string plainCopy = path + ROTATED_SUFFIX;
    std::string gzCopy = path + ROTATED_GZ_SUFFIX;
    struct stat st;
    bool plainExists = AccessFile(plainCopy);
    if (plainExists && headLength == 0 && identityValid && stat(plainCopy.c_str(), &st) == 0 &&
        st.st_dev == device && st.st_ino == inode) {
        ReadLines(plainCopy, lines, true);
        return;
    }
    if (plainExists && CopyBeginsWithHead(plainCopy)) {
        ReadLines(plainCopy, lines, true);
        return;
    }
    if (AccessFile(gzCopy)) {
        (void)ReadCompressedCopy(gzCopy, lines);
    }
}

bool LogWatcher::ReadNewLines(std::vector<std::string>& lines)
{
    try {
        return FollowOnce(lines);
    } catch (...) {
        // No memory for a line: the position stays before it, so the next
        // call delivers it.
        return false;
    }
}

bool LogWatcher::FollowOnce(std::vector<std::string>& lines)
{
    if (path.empty()) {
        LOGW_LOG(LOG_INFO, "Invalid log path.");
        return false;
    }
    if (offset >= 0) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            ErrorText error(errno);
            LOGW_LOG(LOG_ERROR, "Failed to get stat of log file.[filePath=%s errorStr=%s]", path.c_str(), error.Get());
            return false;
        }
        int64_t size = static_cast<int64_t>(st.st_size);
        bool replaced = identityValid && (st.st_dev != device || st.st_ino != inode);
        bool rotated = replaced;
        // Shorter than the bytes captured from its start: cut or replaced,
        // even when the position was 0.
        bool shrunk = size < offset || size < static_cast<int64_t>(headLength);
        if (!replaced && shrunk) {
            if (headValid && HeadMatches(path)) {
                LOGW_LOG(LOG_INFO, "Log is truncated.");
                offset = size;
                return true;
            }
            rotated = true;
        } else if (!replaced && size > offset && headLength > 0 && !CopyBeginsWithHead(path)) {
            // Cut and written again past our position (or deleted and created
            // again under a reused inode number): the size alone hides it.
            rotated = true;
        }
        if (rotated) {
            ReadRotatedFile(lines);
            LOGW_LOG(LOG_INFO, "Log is rotated, now start from the beginning");
            ForgetHead();
            offset = 0;
            HoldIdentity(st.st_dev, st.st_ino);
            // Capture the new file's start now: should it be rotated and
            // compressed before the next call, its copy is recognised by it.
            ReadHead();
            return true;
        }
        if (size == offset) {
            return true;
        }
    }
    ReadHead();
    ReadLines(path, lines, false);
    return true;
}
