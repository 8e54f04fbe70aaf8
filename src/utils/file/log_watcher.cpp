#include "utils/file/log_watcher.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "utils/file/error_text.h"
#include "utils/file/my_file.h"
#include "utils/securec/securec.h"

#define LOGW_LOG(level, ...) ZEDO_LOG("file", "src/utils/file/log_watcher", level, __VA_ARGS__)

namespace {

int64_t ModifiedNs(const struct stat& st)
{
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
}

constexpr size_t GZ_INPUT_SIZE = 64 * 1024;
constexpr int GZIP_WINDOW_BITS = 15 + 16;  // gzip wrapper only
constexpr unsigned char GZIP_MAGIC_FIRST = 0x1f;

// Closes the descriptor at the end of its scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return fd; }
    int Release()
    {
        int kept = fd;
        fd = -1;
        return kept;
    }
    void Reset(int newFd = -1)
    {
        if (fd >= 0) {
            (void)close(fd);
        }
        fd = newFd;
    }

private:
    int fd;
};

// Reads up to size bytes at position; returns the count (short at the end).
size_t ReadAt(int fd, char* out, size_t size, off_t position)
{
    size_t total = 0;
    while (total < size) {
        ssize_t got = pread(fd, out + total, size - total, position + static_cast<off_t>(total));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        total += static_cast<size_t>(got);
    }
    return total;
}

// A sequence of bytes read front to back.
class ChunkSource {
public:
    static constexpr ssize_t FAILED = -1;
    // The source has spent what this call may cost; more comes next call.
    static constexpr ssize_t LATER = -2;

    virtual ~ChunkSource() = default;
    // Bytes read (> 0), 0 at the end, FAILED or LATER.
    virtual ssize_t Read(char* out, size_t size) = 0;
};

// A regular file from a position on.
class FileSource : public ChunkSource {
public:
    FileSource(int fd, uint64_t position) : fd(fd), position(position) {}
    ssize_t Read(char* out, size_t size) override
    {
        for (;;) {
            ssize_t got = pread(fd, out, size, static_cast<off_t>(position));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return FAILED;
            }
            position += static_cast<uint64_t>(got);
            return got;
        }
    }

private:
    int fd;
    uint64_t position;
};

// The decompressed content of a gzip file (one member or several in a row),
// inflated as it is read: nothing is written anywhere, and what a call may
// inflate is capped by its budget. Trailing bytes that start no member are
// ignored, as gzip does.
class GzipSource : public ChunkSource {
public:
    explicit GzipSource(int fd) : fd(fd), input(GZ_INPUT_SIZE)
    {
        (void)memset_s(&stream, sizeof(stream), 0, sizeof(stream));
        ready = inflateInit2(&stream, GZIP_WINDOW_BITS) == Z_OK;
    }
    ~GzipSource() override
    {
        if (ready) {
            (void)inflateEnd(&stream);
        }
        (void)memset_s(input.data(), input.size(), 0, input.size());
    }
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;

    void SetBudget(uint64_t bytes) { budget = bytes; }
    // Back to the first byte of the file.
    bool Rewind()
    {
        if (!ready || lseek(fd, 0, SEEK_SET) != 0 || inflateReset(&stream) != Z_OK) {
            return false;
        }
        stream.next_in = nullptr;
        stream.avail_in = 0;
        ended = false;
        failed = false;
        return true;
    }
    bool Failed() const { return failed; }

    ssize_t Read(char* out, size_t size) override
    {
        if (!ready) {
            failed = true;
        }
        if (failed) {
            return FAILED;
        }
        if (ended) {
            return 0;
        }
        if (budget == 0) {
            return LATER;
        }
        size_t want = static_cast<size_t>(std::min<uint64_t>(size, budget));
        stream.next_out = reinterpret_cast<Bytef*>(out);
        stream.avail_out = static_cast<uInt>(std::min<size_t>(want, UINT_MAX));
        uInt asked = stream.avail_out;
        while (stream.avail_out == asked && !ended && !failed) {
            Step();
        }
        size_t produced = asked - stream.avail_out;
        budget -= produced;
        if (produced > 0) {
            return static_cast<ssize_t>(produced);
        }
        return failed ? FAILED : 0;
    }

private:
    // One inflate call, refilling the input first when it is used up.
    void Step()
    {
        if (stream.avail_in == 0 && !Refill()) {
            return;
        }
        int result = inflate(&stream, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            NextMember();
        } else if (result != Z_OK && (result != Z_BUF_ERROR || stream.avail_in > 0)) {
            failed = true;  // corrupt data, or no progress with input left
        }
    }
    // The next block of compressed input; false at the end of the file (or
    // on a read error).
    bool ReadInput()
    {
        ssize_t got;
        do {
            got = read(fd, input.data(), input.size());
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            return false;
        }
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(got);
        return true;
    }
    // False at the end of the file: a member still open there was cut short.
    bool Refill()
    {
        failed = !ReadInput();
        return !failed;
    }
    void NextMember()
    {
        if (stream.avail_in == 0 && !ReadInput()) {
            ended = true;
            return;
        }
        if (stream.next_in[0] != GZIP_MAGIC_FIRST || inflateReset(&stream) != Z_OK) {
            ended = true;
        }
    }

    int fd;
    z_stream stream;
    std::vector<Bytef> input;
    bool ready = false;
    bool ended = false;
    bool failed = false;
    uint64_t budget = 0;
};

// The block through which lines are read and split in memory; bytes after
// the last whole line stay in it for the next split.
class LineReader {
public:
    enum class Stop { DRY, FULL, FAILED, LATER };

    explicit LineReader(size_t blockSize) : block(std::max(blockSize, 2 * LINE_BUFFER_SIZE)) {}
    ~LineReader() { (void)memset_s(block.data(), block.size(), 0, used); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Moves whole lines from source into batch until the batch is full or the
    // source has nothing more; position advances by the bytes taken (line
    // feeds included). With finalRest, bytes left at the end of the source
    // form a last line.
    template <typename Batch>
    Stop Split(ChunkSource& source, Batch& batch, bool finalRest, int64_t& position)
    {
        for (;;) {
            if (!TakeLines(batch, position)) {
                return Stop::FULL;
            }
            Compact();
            ssize_t got = source.Read(block.data() + end, block.size() - end);
            if (got > 0) {
                end += static_cast<size_t>(got);
                used = std::max(used, end);
                continue;
            }
            if (got == ChunkSource::LATER) {
                return Stop::LATER;
            }
            if (finalRest && end > begin) {
                size_t rest = end - begin;
                if (batch.Full(rest)) {
                    return Stop::FULL;
                }
                batch.Add(block.data() + begin, rest);
                begin = end;
                position += static_cast<int64_t>(rest);
            }
            return got == 0 ? Stop::DRY : Stop::FAILED;
        }
    }

private:
    // False when the batch filled up.
    template <typename Batch>
    bool TakeLines(Batch& batch, int64_t& position)
    {
        while (begin < end) {
            const char* start = block.data() + begin;
            size_t available = end - begin;
            const void* found = memchr(start, '\n', std::min(available, LINE_BUFFER_SIZE));
            size_t length;
            size_t taken;
            if (found != nullptr) {
                length = static_cast<size_t>(static_cast<const char*>(found) - start);
                taken = length + 1;
            } else if (available >= LINE_BUFFER_SIZE) {
                length = LINE_BUFFER_SIZE - 1;  // a piece of a longer line
                taken = length;
            } else {
                return true;  // a partial line: wait for more bytes
            }
            if (batch.Full(length)) {
                return false;
            }
            batch.Add(start, length);
            begin += taken;
            position += static_cast<int64_t>(taken);
        }
        return true;
    }
    void Compact()
    {
        if (begin == 0) {
            return;
        }
        size_t rest = end - begin;
        if (rest > 0) {
            (void)memmove_s(block.data(), block.size(), block.data() + begin, rest);
        }
        begin = 0;
        end = rest;
    }

    std::vector<char> block;
    size_t begin = 0;
    size_t end = 0;
    size_t used = 0;  // high-water mark, wiped at the end
};

// Inflates and drops the first skip bytes of a compressed copy: what the
// follower read before the rotation. DRY once passed over (skip 0), or when
// the copy ended first (skip stays: nothing of it is unread).
LineReader::Stop PassOverReadPart(GzipSource& gzip, uint64_t& skip)
{
    gzip.SetBudget(INFLATE_MAX_PER_CALL);
    char scratch[LINE_BUFFER_SIZE];
    ssize_t got = 1;
    while (skip > 0) {
        got = gzip.Read(scratch, static_cast<size_t>(std::min<uint64_t>(skip, sizeof(scratch))));
        if (got <= 0) {
            break;
        }
        skip -= static_cast<uint64_t>(got);
    }
    (void)memset_s(scratch, sizeof(scratch), 0, sizeof(scratch));
    if (got == ChunkSource::LATER) {
        return LineReader::Stop::LATER;
    }
    return got == ChunkSource::FAILED ? LineReader::Stop::FAILED : LineReader::Stop::DRY;
}

}  // namespace

struct LogWatcher::LineBatch {
    explicit LineBatch(std::vector<std::string>& lines) : lines(lines) {}
    bool Full(size_t nextLength) const { return count >= BATCH_MAX_LINES || bytes + nextLength > BATCH_MAX_BYTES; }
    void Add(const char* text, size_t length)
    {
        lines.emplace_back(text, length);
        ++count;
        bytes += length;
    }

    std::vector<std::string>& lines;
    size_t count = 0;
    size_t bytes = 0;
};

// The rotated copy being read: its descriptor stays open until it is
// drained, so a copy renamed or compressed meanwhile is still the same file.
struct LogWatcher::RotatedCopy {
    RotatedCopy(const std::string& path, int fd, bool compressed)
        : path(path), fd(fd), compressed(compressed), reader(fd >= 0 ? READ_BLOCK_SIZE : 0)
    {
    }

    std::string path;
    Descriptor fd;
    bool compressed;
    std::unique_ptr<ChunkSource> source;
    LineReader reader;
    // Decompressed bytes still to pass over: what was read before rotation.
    uint64_t skip = 0;
    // The file that took the log's place.
    dev_t newDevice = 0;
    ino_t newInode = 0;
};

LogWatcher::LogWatcher()
    : offset(-1),
      headValid(false),
      headLength(0),
      identityValid(false),
      device(0),
      inode(0),
      seenModified(-1),
      moreWaiting(false)
{
    (void)memset_s(head, sizeof(head), 0, sizeof(head));
}

LogWatcher::~LogWatcher()
{
    (void)memset_s(head, sizeof(head), 0, sizeof(head));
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

bool LogWatcher::SameIdentity(const struct stat& st) const
{
    return !identityValid || (st.st_dev == device && st.st_ino == inode);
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
        // A head, identity or rotation of another file say nothing here.
        ForgetHead();
        identityValid = false;
        rotatedCopy.reset();
        moreWaiting = false;
    }
    path = resolved;
    struct stat st;
    Descriptor file(OpenRegularForRead(path.c_str(), &st));
    if (file.Get() >= 0) {
        rotatedCopy.reset();  // the new position replaces any rotation under way
        moreWaiting = false;
        offset = static_cast<int64_t>(st.st_size);
        HoldIdentity(st.st_dev, st.st_ino);
        seenModified = ModifiedNs(st);
        CaptureHead(file.Get());
    }
}

void LogWatcher::ResetOffset()
{
    DropRotatedCopy();
    offset = -1;
    moreWaiting = false;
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
    struct stat st;
    Descriptor file(OpenRegularForRead(path.c_str(), &st));
    if (file.Get() < 0 || !SameIdentity(st)) {
        return;  // another file already stands at the path; the next call sees it
    }
    CaptureHead(file.Get());
}

void LogWatcher::CaptureHead(int fd)
{
    if (headValid) {
        return;
    }
    char captured[HEAD_SIZE + 1];
    (void)memset_s(captured, sizeof(captured), 0, sizeof(captured));
    size_t got = ReadAt(fd, captured, HEAD_SIZE, 0);
    if (got < headLength) {
        return;  // never shrink a capture: the file was cut meanwhile
    }
    (void)memcpy_s(head, sizeof(head), captured, sizeof(captured));
    headLength = got;
    headValid = got == HEAD_SIZE;
}

bool LogWatcher::HeadMatches(const std::string& filePath)
{
    Descriptor file(OpenRegularForRead(filePath.c_str()));
    return file.Get() >= 0 && DescriptorHeadMatches(file.Get());
}

bool LogWatcher::DescriptorHeadMatches(int fd)
{
    char captured[HEAD_SIZE + 1];
    (void)memset_s(captured, sizeof(captured), 0, sizeof(captured));
    if (ReadAt(fd, captured, HEAD_SIZE, 0) != HEAD_SIZE) {
        return false;
    }
    return strncmp(captured, head, HEAD_SIZE) == 0;
}

bool LogWatcher::DescriptorBeginsWithHead(int fd)
{
    if (headLength == 0) {
        return false;
    }
    char captured[HEAD_SIZE + 1];
    (void)memset_s(captured, sizeof(captured), 0, sizeof(captured));
    if (ReadAt(fd, captured, headLength, 0) != headLength) {
        return false;
    }
    return memcmp(captured, head, headLength) == 0;
}

void LogWatcher::ReadLiveLines(int fd, uint64_t sizeHint, LineBatch& batch)
{
    uint64_t unread = sizeHint > static_cast<uint64_t>(offset) ? sizeHint - static_cast<uint64_t>(offset) : 0;
    LineReader reader(static_cast<size_t>(std::min<uint64_t>(unread + 1, READ_BLOCK_SIZE)));
    FileSource source(fd, static_cast<uint64_t>(offset));
    // A partial last line stays unread: offset stays at its start and the
    // next call reads it again with its line feed.
    moreWaiting = reader.Split(source, batch, false, offset) == LineReader::Stop::FULL;
}

std::unique_ptr<LogWatcher::RotatedCopy> LogWatcher::OpenPlainCopy(const std::string& copyPath)
{
    struct stat st;
    Descriptor file(OpenRegularForRead(copyPath.c_str(), &st));
    if (file.Get() < 0) {
        LOGW_LOG(LOG_ERROR, "Fail to open log file.[logPath=%s]", copyPath.c_str());
        return nullptr;
    }
    // When nothing was captured (the file was empty at the last read), the
    // copy is still recognised as the followed file renamed by its device
    // and inode; an inode number alone is not trusted when a head exists,
    // since a deleted file's number is soon reused.
    bool renamedFollowed = headLength == 0 && identityValid && st.st_dev == device && st.st_ino == inode;
    if (!renamedFollowed && !DescriptorBeginsWithHead(file.Get())) {
        return nullptr;
    }
    auto copy = std::make_unique<RotatedCopy>(copyPath, file.Release(), false);
    copy->source = std::make_unique<FileSource>(copy->fd.Get(), static_cast<uint64_t>(offset));
    return copy;
}

std::unique_ptr<LogWatcher::RotatedCopy> LogWatcher::OpenCompressedCopy(const std::string& gzPath)
{
    Descriptor file(OpenRegularForRead(gzPath.c_str()));
    if (file.Get() < 0) {
        LOGW_LOG(LOG_ERROR, "Fail to open log file.[logPath=%s]", gzPath.c_str());
        return nullptr;
    }
    if (headLength == 0) {
        return nullptr;
    }
    auto source = std::make_unique<GzipSource>(file.Get());
    char captured[HEAD_SIZE + 1];
    (void)memset_s(captured, sizeof(captured), 0, sizeof(captured));
    size_t got = 0;
    source->SetBudget(headLength);
    while (got < headLength) {
        ssize_t n = source->Read(captured + got, headLength - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (got < headLength && source->Failed()) {
        LOGW_LOG(LOG_ERROR, "Failed to decompress file.[file=%s]", gzPath.c_str());
        return nullptr;
    }
    if (got < headLength || memcmp(captured, head, headLength) != 0 || !source->Rewind()) {
        return nullptr;
    }
    auto copy = std::make_unique<RotatedCopy>(gzPath, file.Release(), true);
    copy->skip = static_cast<uint64_t>(offset);
    copy->source = std::move(source);
    return copy;
}

std::unique_ptr<LogWatcher::RotatedCopy> LogWatcher::OpenRotatedCopy()
{
    // Candidates: <path>.1, then <path>.1.gz, each recognised by the bytes
    // captured from the start of the followed file. A plain copy beside a
    // compressed one wins, since the compressed one may still be being
    // written by gzip.
    std::string plainCopy = path + ROTATED_SUFFIX;
    std::string gzCopy = path + ROTATED_GZ_SUFFIX;
    if (AccessFile(plainCopy)) {
        auto copy = OpenPlainCopy(plainCopy);
        if (copy != nullptr) {
            return copy;
        }
    }
    if (AccessFile(gzCopy)) {
        return OpenCompressedCopy(gzCopy);
    }
    return nullptr;
}

void LogWatcher::BeginRotation(const struct stat& newFile, int liveFd, LineBatch& batch)
{
    rotatedCopy = offset >= 0 ? OpenRotatedCopy() : nullptr;
    if (rotatedCopy == nullptr) {
        rotatedCopy = std::make_unique<RotatedCopy>(std::string(), -1, false);
    }
    rotatedCopy->newDevice = newFile.st_dev;
    rotatedCopy->newInode = newFile.st_ino;
    DrainRotatedCopy(liveFd, batch);
}

void LogWatcher::DrainRotatedCopy(int liveFd, LineBatch& batch)
{
    RotatedCopy& copy = *rotatedCopy;
    LineReader::Stop stop = LineReader::Stop::DRY;
    if (copy.source != nullptr && copy.compressed) {
        stop = PassOverReadPart(static_cast<GzipSource&>(*copy.source), copy.skip);
    }
    if (copy.source != nullptr && stop == LineReader::Stop::DRY && copy.skip == 0) {
        stop = copy.reader.Split(*copy.source, batch, true, offset);
    }
    if (stop == LineReader::Stop::FULL || stop == LineReader::Stop::LATER) {
        moreWaiting = true;
        return;
    }
    if (stop == LineReader::Stop::FAILED && copy.compressed) {
        LOGW_LOG(LOG_ERROR, "Failed to decompress file.[file=%s]", copy.path.c_str());
    }
    FinishRotation(liveFd);
}

void LogWatcher::FinishRotation(int liveFd)
{
    dev_t newDevice = rotatedCopy->newDevice;
    ino_t newInode = rotatedCopy->newInode;
    rotatedCopy.reset();
    LOGW_LOG(LOG_INFO, "Log is rotated, now start from the beginning");
    ForgetHead();
    offset = 0;
    HoldIdentity(newDevice, newInode);
    // Capture the new file's start now: should it be rotated and compressed
    // before the next call, its copy is recognised by it.
    if (liveFd >= 0) {
        CaptureHead(liveFd);
    } else {
        ReadHead();
    }
}

void LogWatcher::DropRotatedCopy()
{
    if (rotatedCopy != nullptr) {
        HoldIdentity(rotatedCopy->newDevice, rotatedCopy->newInode);
        ForgetHead();
        rotatedCopy.reset();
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
    moreWaiting = false;
    if (path.empty()) {
        LOGW_LOG(LOG_INFO, "Invalid log path.");
        return false;
    }
    LineBatch batch(lines);
    if (rotatedCopy != nullptr) {
        DrainRotatedCopy(-1, batch);
        return true;
    }
    if (offset >= 0) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            ErrorText error(errno);
            LOGW_LOG(LOG_ERROR, "Failed to get stat of log file.[filePath=%s errorStr=%s]", path.c_str(), error.Get());
            return false;
        }
        int64_t size = static_cast<int64_t>(st.st_size);
        if (identityValid && SameIdentity(st) && S_ISREG(st.st_mode) && size == offset &&
            size >= static_cast<int64_t>(headLength) && ModifiedNs(st) == seenModified) {
            return true;  // nothing new, nothing to open
        }
    }

    // From here on every decision rests on the descriptor's own fstat.
    struct stat st;
    Descriptor file(OpenRegularForRead(path.c_str(), &st));
    if (file.Get() < 0) {
        LOGW_LOG(LOG_ERROR, "Fail to open log file.[logPath=%s]", path.c_str());
        return true;
    }
    bool replaced = !SameIdentity(st);
    if (offset < 0) {
        if (replaced) {
            BeginRotation(st, file.Get(), batch);  // no position: no unread rest to look for
            return true;
        }
        off_t end = lseek(file.Get(), 0, SEEK_END);
        if (end < 0) {
            LOGW_LOG(LOG_ERROR, "Failed to seek to the end of log.[filePath=%s]", path.c_str());
            return true;
        }
        offset = static_cast<int64_t>(end);
        HoldIdentity(st.st_dev, st.st_ino);
    }

    int64_t size = static_cast<int64_t>(st.st_size);
    bool rotated = replaced;
    // Shorter than the bytes captured from its start: cut or replaced, even
    // when the position was 0.
    bool shrunk = size < offset || size < static_cast<int64_t>(headLength);
    if (!replaced && shrunk) {
        if (headValid && DescriptorHeadMatches(file.Get())) {
            LOGW_LOG(LOG_INFO, "Log is truncated.");
            offset = size;
            return true;
        }
        rotated = true;
    } else if (!replaced && size >= offset && headLength > 0 && !DescriptorBeginsWithHead(file.Get())) {
        // Cut and written again up to or past our position (or deleted and
        // created again under a reused inode number): the size alone hides it.
        rotated = true;
    }
    if (rotated) {
        BeginRotation(st, file.Get(), batch);
        return true;
    }
    HoldIdentity(st.st_dev, st.st_ino);
    seenModified = ModifiedNs(st);
    CaptureHead(file.Get());
    if (size > offset) {
        ReadLiveLines(file.Get(), static_cast<uint64_t>(size), batch);
    }
    return true;
}
