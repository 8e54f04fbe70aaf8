#include "utils/file/log_watcher.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

#include "platform/log.h"
#include "utils/file/error_text.h"
#include "utils/logsource/gzip_stream.h"
#include "utils/logsource/line_splitter.h"
#include "utils/safeio/posix_io.h"
#include "utils/safeio/safe_open.h"
#include "utils/file/my_file.h"
#include "utils/securec/securec.h"

#define LOGW_LOG(level, ...) ZEDO_LOG("file", "src/utils/file/log_watcher", level, __VA_ARGS__)

namespace {

int64_t ModifiedNs(const struct stat& st)
{
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
}

// Reads up to size bytes at position; returns the count (short at the end
// or on an error).
size_t ReadAt(int fd, char* out, size_t size, off_t position)
{
    ssize_t got = PreadFull(fd, out, size, position);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

// Inflates up to size bytes from the start of a gzip stream into out; the
// count (short at the end or on a fault).
size_t ReadCompressedHead(GzipStream& source, char* out, size_t size)
{
    size_t got = 0;
    source.SetBudget(size);
    while (got < size) {
        ssize_t n = source.Read(out + got, size - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return got;
}

// Whether a read from at in a plain file begins a line, or a piece of a
// long one (pieces are cut every LINE_PIECE_SIZE bytes from the line's
// start). The start is looked for at most LINE_START_SEARCH_MAX bytes back;
// a line longer than that was read in pieces. A file that cannot be read
// here is taken as it is: the read that follows reports it.
bool StartsLineOrPiece(int fd, int64_t at)
{
    char block[LINE_BUFFER_SIZE];
    int64_t end = at;
    bool startsPiece = true;
    while (end > 0 && at - end < LINE_START_SEARCH_MAX) {
        size_t size = static_cast<size_t>(std::min<int64_t>(end, static_cast<int64_t>(sizeof(block))));
        int64_t from = end - static_cast<int64_t>(size);
        if (ReadAt(fd, block, size, static_cast<off_t>(from)) != size) {
            break;
        }
        const char* lineFeed = static_cast<const char*>(memrchr(block, '\n', size));
        if (lineFeed != nullptr) {
            int64_t lineStart = from + (lineFeed - block) + 1;
            startsPiece = (at - lineStart) % static_cast<int64_t>(LINE_PIECE_SIZE) == 0;
            break;
        }
        end = from;
        if (end == 0) {
            startsPiece = at % static_cast<int64_t>(LINE_PIECE_SIZE) == 0;
        }
    }
    (void)memset_s(block, sizeof(block), 0, sizeof(block));
    return startsPiece;
}

// Inflates and drops up to count bytes, as GzipStream::Skip does, keeping
// sinceLineFeed: the bytes dropped after the last line feed among them.
ssize_t SkipCountingLine(GzipStream& source, uint64_t& count, uint64_t& sinceLineFeed)
{
    char scratch[16 * 1024];
    ssize_t got = 0;
    while (count > 0) {
        got = source.Read(scratch, static_cast<size_t>(std::min<uint64_t>(count, sizeof(scratch))));
        if (got <= 0) {
            break;
        }
        const char* lineFeed = static_cast<const char*>(memrchr(scratch, '\n', static_cast<size_t>(got)));
        sinceLineFeed = lineFeed != nullptr ? static_cast<uint64_t>(scratch + got - (lineFeed + 1))
                                            : sinceLineFeed + static_cast<uint64_t>(got);
        count -= static_cast<uint64_t>(got);
    }
    (void)memset_s(scratch, sizeof(scratch), 0, sizeof(scratch));
    return got < 0 ? got : 0;
}

}  // namespace

// One call's batch: the caller's sink, within the batch bounds.
struct LogWatcher::LineBatch : public LineSink {
    explicit LineBatch(LineSink& target) : target(target) {}
    bool Full(size_t nextLength) const override
    {
        return count >= BATCH_MAX_LINES || bytes + nextLength > BATCH_MAX_BYTES || target.Full(nextLength);
    }
    void Add(const char* text, size_t length) override
    {
        target.Add(text, length);
        ++count;
        bytes += length;
    }
    void Room(size_t& lines, size_t& textBytes) const override
    {
        target.Room(lines, textBytes);
        lines = std::min(lines, BATCH_MAX_LINES - std::min(count, BATCH_MAX_LINES));
        textBytes = std::min(textBytes, BATCH_MAX_BYTES - std::min(bytes, BATCH_MAX_BYTES));
    }
    void AddRun(const char* text, size_t length, size_t lines) override
    {
        target.AddRun(text, length, lines);
        count += lines;
        bytes += length - lines;
    }

    LineSink& target;
    size_t count = 0;
    size_t bytes = 0;
};

namespace {

// Each line as a string of its own.
class VectorSink : public LineSink {
public:
    explicit VectorSink(std::vector<std::string>& lines) : lines(lines) {}
    bool Full(size_t) const override { return false; }
    void Add(const char* text, size_t length) override { lines.emplace_back(text, length); }

private:
    std::vector<std::string>& lines;
};

}  // namespace

// A copy rotated after the one being read, to be read in full after it;
// open from the moment it was found, so that a later rename (one more
// rotation) does not lose it.
struct LogWatcher::PendingCopy {
    std::string path;
    UniqueFd fd;
    bool compressed = false;
};

// The rotated copy being read: its descriptor stays open until it is
// drained, so a copy renamed or compressed meanwhile is still the same file.
struct LogWatcher::RotatedCopy {
    RotatedCopy(const std::string& path, int fd, bool compressed)
        : path(path), fd(fd), compressed(compressed), reader(fd >= 0 ? READ_BLOCK_SIZE : 0, LINE_PIECE_SIZE)
    {
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0) {
            device = st.st_dev;
            inode = st.st_ino;
        }
    }

    std::string path;
    UniqueFd fd;
    bool compressed;
    dev_t device = 0;
    ino_t inode = 0;
    // A compressed copy's bytes come through its gzip stream.
    std::unique_ptr<FileSource> file;
    std::unique_ptr<GzipStream> gzip;
    ByteSource* source = nullptr;
    LineSplitter reader;
    // Decompressed bytes still to pass over: what was read before rotation;
    // and of those passed over, the ones after the last line feed.
    uint64_t skip = 0;
    uint64_t skippedSinceLineFeed = 0;
    // The copies rotated after this one, oldest first: read in full next.
    std::deque<PendingCopy> newer;
    // The file that took the log's place, open from the moment it was seen.
    UniqueFd newFile;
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
      moreWaiting(false),
      resumedOffset(false),
      skippingToLineStart(false),
      skipFrom(0),
      skipped(0)
{
    (void)memset_s(head, sizeof(head), 0, sizeof(head));
}

LogWatcher::~LogWatcher()
{
    (void)memset_s(head, sizeof(head), 0, sizeof(head));
}

void LogWatcher::LogOpenFailure(const std::string& filePath) const
{
    if (refusedPath != filePath) {  // a refusal was logged already
        LOGW_LOG(LOG_ERROR, "Fail to open log file.[logPath=%s]", filePath.c_str());
    }
}

int LogWatcher::OpenForFollow(const std::string& filePath, struct stat* info)
{
    SafeOpenRefusal refusal = SafeOpenRefusal::NONE;
    int fd = SafeOpenRegularForRead(filePath.c_str(), info, &refusal);
    if (fd >= 0 || refusal == SafeOpenRefusal::NONE) {
        if (refusedPath == filePath) {
            refusedPath.clear();
        }
        return fd;
    }
    if (refusedPath != filePath) {
        // Once per refused path, until it opens again.
        LOGW_LOG(LOG_ERROR, "Refused to follow log file.[logPath=%s reason=%s]", filePath.c_str(),
                 SafeOpenRefusalText(refusal));
        refusedPath = filePath;
    }
    errno = EACCES;
    return -1;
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
    // The file is opened under the symbolic-link rule before its path is
    // resolved: realpath would follow any link.
    struct stat st;
    UniqueFd file(OpenForFollow(newPath, &st));
    if (!file && refusedPath == newPath) {
        return;  // refused and logged; the previous path stays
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
        live.Reset();
        rotatedCopy.reset();
        moreWaiting = false;
        ForgetResumedOffset();
    }
    path = resolved;
    if (file.Get() >= 0) {
        rotatedCopy.reset();  // the new position replaces any rotation under way
        moreWaiting = false;
        ForgetResumedOffset();
        offset = static_cast<int64_t>(st.st_size);
        HoldIdentity(st.st_dev, st.st_ino);
        seenModified = ModifiedNs(st);
        CaptureHead(file.Get());
        live.Reset(file.Release());
    }
}

void LogWatcher::ResetOffset()
{
    DropRotatedCopy();
    offset = -1;
    moreWaiting = false;
    ForgetResumedOffset();
}

bool LogWatcher::HasHeadChanged()
{
    return !headValid || !HeadMatches(path);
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
    UniqueFd file(OpenForFollow(filePath));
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
    // The block is kept from call to call, grown to what a call needs (up to
    // READ_BLOCK_SIZE): a small log never holds a large one.
    size_t wanted = static_cast<size_t>(std::min<uint64_t>(unread + 1, READ_BLOCK_SIZE));
    if (liveReader == nullptr || liveReader->BlockSize() < wanted) {
        liveReader.reset();
        liveReader = std::make_unique<LineSplitter>(wanted, LINE_PIECE_SIZE);
    }
    FileSource source(fd, static_cast<uint64_t>(offset));
    // A partial last line stays unread: offset stays at its start and the
    // next call reads it again with its line feed.
    liveReader->Discard();
    if (resumedOffset) {
        CheckResumedOffset(StartsLineOrPiece(fd, offset));
    }
    LineSplitter::Stop stop = LineSplitter::Stop::DRY;
    if (SkipToLineStart(*liveReader, source, false, path, stop)) {
        stop = liveReader->Split(source, batch, false, offset);
    }
    moreWaiting = stop == LineSplitter::Stop::FULL;
    liveReader->Discard();
}

void LogWatcher::CheckResumedOffset(bool startsLineOrPiece)
{
    resumedOffset = false;
    if (!startsLineOrPiece) {
        skippingToLineStart = true;
        skipFrom = offset;
        skipped = 0;
    }
}

bool LogWatcher::SkipToLineStart(LineSplitter& reader, ByteSource& source, bool finalRest,
                                 const std::string& filePath, LineSplitter::Stop& stop)
{
    if (!skippingToLineStart) {
        return true;
    }
    // Bounded as a batch: a very long rest takes several calls.
    if (!reader.DropToLineFeed(source, finalRest, BATCH_MAX_BYTES, offset, skipped, stop)) {
        return false;
    }
    LOGW_LOG(LOG_ERROR,
             "Saved offset is inside a line, resume at the next line start.[filePath=%s offset=%lld skipped=%llu]",
             filePath.c_str(), static_cast<long long>(skipFrom), static_cast<unsigned long long>(skipped));
    skippingToLineStart = false;
    return true;
}

void LogWatcher::ForgetResumedOffset()
{
    resumedOffset = false;
    skippingToLineStart = false;
    skipped = 0;
}

// Whether the file holds a line from its start that a read would hand on:
// one with its line feed, or a first piece of a long one.
bool LogWatcher::BeginsWithALine(int fd)
{
    char start[LINE_PIECE_SIZE + 1];
    size_t got = ReadAt(fd, start, sizeof(start), 0);
    bool holds = got > LINE_PIECE_SIZE || memchr(start, '\n', got) != nullptr;
    (void)memset_s(start, sizeof(start), 0, got);
    return holds;
}

std::unique_ptr<LogWatcher::RotatedCopy> LogWatcher::OpenPlainCopy(const std::string& copyPath, bool byHead)
{
    struct stat st;
    UniqueFd file(OpenForFollow(copyPath, &st));
    if (file.Get() < 0) {
        LogOpenFailure(copyPath);
        return nullptr;
    }
    // The followed file renamed: its device and inode, and its first bytes
    // when any were captured (an inode number alone is not trusted then,
    // since a deleted file's number is soon reused). A copy made of a file
    // cut in place has an inode of its own: by its first bytes alone.
    bool sameFile = identityValid && st.st_dev == device && st.st_ino == inode;
    bool headAgrees = DescriptorBeginsWithHead(file.Get());
    bool followed = sameFile ? (headLength == 0 || headAgrees) : (byHead && headAgrees);
    if (!followed) {
        return nullptr;
    }
    auto copy = std::make_unique<RotatedCopy>(copyPath, file.Release(), false);
    copy->file = std::make_unique<FileSource>(copy->fd.Get(), static_cast<uint64_t>(offset));
    copy->source = copy->file.get();
    return copy;
}

std::unique_ptr<LogWatcher::RotatedCopy> LogWatcher::OpenCompressedCopy(const std::string& gzPath)
{
    UniqueFd file(OpenForFollow(gzPath));
    if (file.Get() < 0) {
        LogOpenFailure(gzPath);
        return nullptr;
    }
    if (headLength == 0) {
        return nullptr;
    }
    auto input = std::make_unique<FileSource>(file.Get(), 0);
    auto source = std::make_unique<GzipStream>(*input);
    char captured[HEAD_SIZE + 1];
    (void)memset_s(captured, sizeof(captured), 0, sizeof(captured));
    size_t got = ReadCompressedHead(*source, captured, headLength);
    if (got < headLength && source->Failed()) {
        LOGW_LOG(LOG_ERROR, "Failed to decompress file.[file=%s]", gzPath.c_str());
        return nullptr;
    }
    if (got < headLength || memcmp(captured, head, headLength) != 0 || !source->Rewind()) {
        return nullptr;
    }
    auto copy = std::make_unique<RotatedCopy>(gzPath, file.Release(), true);
    copy->skip = static_cast<uint64_t>(offset);
    copy->file = std::move(input);
    copy->gzip = std::move(source);
    copy->source = copy->gzip.get();
    return copy;
}

std::unique_ptr<LogWatcher::RotatedCopy> LogWatcher::OpenIfFollowedFile(const RotatedSlot& slot, bool cutInPlace)
{
    // A plain copy beside a compressed one of the same place wins, since
    // the compressed one may still be being written by gzip.
    if (!slot.plainPath.empty() && AccessFile(slot.plainPath)) {
        auto copy = OpenPlainCopy(slot.plainPath, cutInPlace);
        if (copy != nullptr) {
            return copy;
        }
    }
    if (!slot.gzPath.empty() && AccessFile(slot.gzPath)) {
        return OpenCompressedCopy(slot.gzPath);
    }
    return nullptr;
}

std::unique_ptr<LogWatcher::RotatedCopy> LogWatcher::FindInRotation(bool cutInPlace, const struct stat& newFile)
{
    std::vector<RotatedSlot> slots;
    if (!ListRotatedCopies(path, ROTATED_SEARCH_MAX, slots)) {
        return nullptr;
    }
    // Newest first: a follower is most often one rotation behind.
    for (size_t at = 0; at < slots.size(); ++at) {
        std::unique_ptr<RotatedCopy> copy = OpenIfFollowedFile(slots[at], cutInPlace);
        if (copy != nullptr) {
            QueueNewerCopies(slots, at, *copy, newFile);
            return copy;
        }
    }
    return nullptr;
}

// Which copies the follower never read: it was reading the found file when
// it fell behind, so every copy rotated after it, up to the file now at the
// path, was written after that and never seen; every copy rotated before it
// was read before it. So the newer ones of the same scheme are queued,
// oldest first, each open from now on and taken once (a copy that is the
// found file again, or a second name of one queued, is left out). The file
// at the path comes last; should it already have been rotated itself (seen
// here as a plain copy with its identity), the queue ends before it: it and
// what came after it are read as the file followed next.
void LogWatcher::QueueNewerCopies(const std::vector<RotatedSlot>& slots, size_t found, RotatedCopy& copy,
                                  const struct stat& newFile)
{
    std::vector<std::pair<dev_t, ino_t>> taken{{copy.device, copy.inode}};
    for (size_t at = found; at-- > 0 && slots[at].scheme == slots[found].scheme;) {
        PendingCopy next;
        if (!OpenWholeCopy(slots[at], next)) {
            continue;  // logged
        }
        struct stat st;
        if (fstat(next.fd.Get(), &st) != 0) {
            continue;
        }
        if (st.st_dev == newFile.st_dev && st.st_ino == newFile.st_ino) {
            break;
        }
        auto identity = std::make_pair(st.st_dev, st.st_ino);
        if (std::find(taken.begin(), taken.end(), identity) != taken.end()) {
            continue;
        }
        taken.push_back(identity);
        copy.newer.push_back(std::move(next));
    }
}

bool LogWatcher::OpenWholeCopy(const RotatedSlot& slot, PendingCopy& out)
{
    const std::string* paths[] = {&slot.plainPath, &slot.gzPath};
    for (const std::string* copyPath : paths) {
        if (copyPath->empty()) {
            continue;
        }
        UniqueFd file(OpenForFollow(*copyPath));
        if (!file) {
            LogOpenFailure(*copyPath);
            continue;
        }
        out.path = *copyPath;
        out.fd = std::move(file);
        out.compressed = copyPath == &slot.gzPath;
        return true;
    }
    return false;
}

void LogWatcher::BeginRotation(const struct stat& newFile, int newFd, bool restInHeldFile, LineBatch& batch)
{
    // Where the followed file now stands among the rotated copies tells
    // which newer copies were never read. Cut in place, its content can only
    // be in a copy.
    std::unique_ptr<RotatedCopy> found = offset >= 0 ? FindInRotation(!restInHeldFile, newFile) : nullptr;
    if (offset >= 0 && restInHeldFile && live.IsOpen()) {
        // The followed file is still open: its unread rest is there, whatever
        // became of its name since.
        rotatedCopy = std::make_unique<RotatedCopy>(path, live.Release(), false);
        rotatedCopy->file = std::make_unique<FileSource>(rotatedCopy->fd.Get(), static_cast<uint64_t>(offset));
        rotatedCopy->source = rotatedCopy->file.get();
        if (found != nullptr) {
            rotatedCopy->newer = std::move(found->newer);
        }
    } else {
        rotatedCopy = std::move(found);
    }
    if (rotatedCopy == nullptr) {
        rotatedCopy = std::make_unique<RotatedCopy>(std::string(), -1, false);
    }
    live.Reset();
    rotatedCopy->newFile.Reset(newFd);
    rotatedCopy->newDevice = newFile.st_dev;
    rotatedCopy->newInode = newFile.st_ino;
    DrainRotatedCopy(batch);
}

void LogWatcher::DrainRotatedCopy(LineBatch& batch)
{
    for (;;) {
        LineSplitter::Stop stop = ReadRotatedRest(batch);
        if (stop == LineSplitter::Stop::FULL || stop == LineSplitter::Stop::LATER) {
            moreWaiting = true;
            return;
        }
        if (stop == LineSplitter::Stop::FAILED && rotatedCopy->compressed) {
            LOGW_LOG(LOG_ERROR, "Failed to decompress file.[file=%s]", rotatedCopy->path.c_str());
        }
        if (rotatedCopy->newer.empty()) {
            FinishRotation();
            // The new file's lines come with the next call; a caller that
            // waits for HasMoreLines must not wait for them.
            moreWaiting = live.IsOpen() && BeginsWithALine(live.Get());
            return;
        }
        TakeNextRotatedCopy();
    }
}

LineSplitter::Stop LogWatcher::ReadRotatedRest(LineBatch& batch)
{
    RotatedCopy& copy = *rotatedCopy;
    LineSplitter::Stop stop = LineSplitter::Stop::DRY;
    if (copy.gzip != nullptr) {
        // Inflate and drop what the follower read before the rotation.
        copy.gzip->SetBudget(INFLATE_MAX_PER_CALL);
        ssize_t passed = SkipCountingLine(*copy.gzip, copy.skip, copy.skippedSinceLineFeed);
        stop = passed == ByteSource::LATER    ? LineSplitter::Stop::LATER
               : passed == ByteSource::FAILED ? LineSplitter::Stop::FAILED
                                              : LineSplitter::Stop::DRY;
    }
    if (copy.source != nullptr && stop == LineSplitter::Stop::DRY && copy.skip == 0) {
        if (resumedOffset) {
            CheckResumedOffset(copy.gzip != nullptr
                                   ? copy.skippedSinceLineFeed % LINE_PIECE_SIZE == 0
                                   : StartsLineOrPiece(copy.fd.Get(), offset));
        }
        if (SkipToLineStart(copy.reader, *copy.source, true, copy.path, stop)) {
            stop = copy.reader.Split(*copy.source, batch, true, offset);
        }
    }
    return stop;
}

// The next newer copy becomes the one being read, from its first byte; its
// head is captured so that a place saved while reading it finds it again.
void LogWatcher::TakeNextRotatedCopy()
{
    PendingCopy next = std::move(rotatedCopy->newer.front());
    rotatedCopy->newer.pop_front();
    auto copy = std::make_unique<RotatedCopy>(next.path, next.fd.Release(), next.compressed);
    copy->file = std::make_unique<FileSource>(copy->fd.Get(), 0);
    copy->source = copy->file.get();
    ForgetHead();
    if (copy->compressed) {
        copy->gzip = std::make_unique<GzipStream>(*copy->file);
        copy->source = copy->gzip.get();
        char captured[HEAD_SIZE + 1];
        (void)memset_s(captured, sizeof(captured), 0, sizeof(captured));
        size_t got = ReadCompressedHead(*copy->gzip, captured, HEAD_SIZE);
        if (copy->gzip->Rewind()) {
            (void)memcpy_s(head, sizeof(head), captured, sizeof(captured));
            headLength = got;
            headValid = got == HEAD_SIZE;
        } else {
            LOGW_LOG(LOG_ERROR, "Failed to decompress file.[file=%s]", copy->path.c_str());
            copy->source = nullptr;  // nothing to read: on to the next
        }
    } else {
        CaptureHead(copy->fd.Get());
    }
    copy->newer = std::move(rotatedCopy->newer);
    copy->newFile = std::move(rotatedCopy->newFile);
    copy->newDevice = rotatedCopy->newDevice;
    copy->newInode = rotatedCopy->newInode;
    rotatedCopy = std::move(copy);
    offset = 0;
    ForgetResumedOffset();
}

void LogWatcher::FinishRotation()
{
    dev_t newDevice = rotatedCopy->newDevice;
    ino_t newInode = rotatedCopy->newInode;
    int newFd = rotatedCopy->newFile.Release();
    rotatedCopy.reset();
    LOGW_LOG(LOG_INFO, "Log is rotated, now start from the beginning");
    ForgetHead();
    offset = 0;
    ForgetResumedOffset();
    HoldIdentity(newDevice, newInode);
    live.Reset(newFd);
    // Capture the new file's start now: should it be rotated and compressed
    // before the next call, its copy is recognised by it.
    CaptureHead(live.Get());
}

void LogWatcher::DropRotatedCopy()
{
    if (rotatedCopy != nullptr) {
        HoldIdentity(rotatedCopy->newDevice, rotatedCopy->newInode);
        live.Reset(rotatedCopy->newFile.Release());
        ForgetHead();
        rotatedCopy.reset();
    }
}

bool LogWatcher::GetPosition(FollowPosition& out) const
{
    if (path.empty() || (offset < 0 && rotatedCopy == nullptr)) {
        return false;
    }
    try {
        out = FollowPosition();
        out.path = path;
        out.head.assign(head, headLength);
        if (rotatedCopy != nullptr) {
            out.rotating = true;
            out.rotatedDevice = static_cast<uint64_t>(rotatedCopy->device);
            out.rotatedInode = static_cast<uint64_t>(rotatedCopy->inode);
            out.rotatedOffset = offset;
            out.device = static_cast<uint64_t>(rotatedCopy->newDevice);
            out.inode = static_cast<uint64_t>(rotatedCopy->newInode);
            out.offset = 0;
            return true;
        }
        out.device = static_cast<uint64_t>(device);
        out.inode = static_cast<uint64_t>(inode);
        out.offset = offset;
        out.modified = seenModified;
        return true;
    } catch (...) {
        return false;  // no memory for the copy
    }
}

void LogWatcher::ResumeFrom(const FollowPosition& saved)
{
    try {
        Resume(saved);
    } catch (...) {
        // No memory: the follower goes on from where it stands.
    }
}

void LogWatcher::Resume(const FollowPosition& saved)
{
    if (saved.path.empty()) {
        LOGW_LOG(LOG_INFO, "Invalid log path.");
        return;
    }
    // The saved file: the rotated copy when one was being read.
    path = saved.path;
    live.Reset();
    rotatedCopy.reset();
    moreWaiting = false;
    ForgetResumedOffset();
    ForgetHead();
    size_t length = std::min(saved.head.size(), HEAD_SIZE);
    (void)memcpy_s(head, sizeof(head), saved.head.data(), length);
    headLength = length;
    headValid = length == HEAD_SIZE;
    HoldIdentity(static_cast<dev_t>(saved.rotating ? saved.rotatedDevice : saved.device),
                 static_cast<ino_t>(saved.rotating ? saved.rotatedInode : saved.inode));
    offset = saved.rotating ? saved.rotatedOffset : saved.offset;
    seenModified = saved.rotating ? -1 : saved.modified;
    long long savedOffset = static_cast<long long>(offset);
    // Checked where it is first read from, in this file or in a copy.
    resumedOffset = offset > 0;

    struct stat st;
    UniqueFd file(OpenForFollow(path, &st));
    if (!file) {
        // Followed when it appears: as another file at the path, after the
        // rest of the saved one if a rotated copy holds it. Anything else in
        // its place is reported by the reads.
        if (errno == ENOENT) {
            LOGW_LOG(LOG_INFO, "Log is missing, resume when it appears.[filePath=%s]", path.c_str());
        }
        return;
    }
    bool sameIdentity = SameIdentity(st);
    bool shorter = static_cast<int64_t>(st.st_size) < offset;
    if (sameIdentity && !shorter && (headLength == 0 || DescriptorBeginsWithHead(file.Get()))) {
        LOGW_LOG(LOG_INFO, "Log resumes at the saved offset.[filePath=%s offset=%lld]", path.c_str(), savedOffset);
        live.Reset(file.Release());
        return;
    }
    // Another file, or the same inode number with other content: a copy
    // found by name holds the saved file's rest (also when the inode number
    // went to the new file after the old one was compressed and deleted).
    rotatedCopy = FindInRotation(sameIdentity, st);
    if (rotatedCopy != nullptr) {
        LOGW_LOG(LOG_INFO,
                 "Log was rotated while stopped, resume from the rotated copy.[filePath=%s rotatedPath=%s offset=%lld]",
                 path.c_str(), rotatedCopy->path.c_str(), savedOffset);
        rotatedCopy->newFile.Reset(file.Release());
        rotatedCopy->newDevice = st.st_dev;
        rotatedCopy->newInode = st.st_ino;
        return;
    }
    if (sameIdentity && shorter) {
        // All of it was written after the cut.
        LOGW_LOG(LOG_INFO, "Log was cut while stopped, resume from its beginning.[filePath=%s offset=%lld size=%lld]",
                 path.c_str(), savedOffset, static_cast<long long>(st.st_size));
    } else {
        LOGW_LOG(LOG_INFO, "Log was rotated while stopped, resume from the beginning of the new file.[filePath=%s]",
                 path.c_str());
        LOGW_LOG(LOG_ERROR, "Rest of the rotated log is lost.[filePath=%s offset=%lld]", path.c_str(), savedOffset);
    }
    ForgetHead();
    offset = 0;
    ForgetResumedOffset();
    seenModified = -1;
    HoldIdentity(st.st_dev, st.st_ino);
    CaptureHead(file.Get());
    live.Reset(file.Release());
}

bool LogWatcher::ReadNewLines(std::vector<std::string>& lines)
{
    VectorSink sink(lines);
    return ReadNewLines(sink);
}

bool LogWatcher::ReadNewLines(LineSink& sink)
{
    try {
        return FollowOnce(sink);
    } catch (...) {
        // No memory for a line: the position stays before it, so the next
        // call delivers it.
        return false;
    }
}

bool LogWatcher::ReadHeldRest(LineSink& sink)
{
    moreWaiting = false;
    struct stat st;
    if (!live || rotatedCopy != nullptr || offset < 0 || fstat(live.Get(), &st) != 0 || !SameIdentity(st)) {
        return false;
    }
    LineBatch batch(sink);
    if (static_cast<int64_t>(st.st_size) > offset) {
        ReadLiveLines(live.Get(), static_cast<uint64_t>(st.st_size), batch);
    }
    return true;
}

bool LogWatcher::FollowOnce(LineSink& sink)
{
    moreWaiting = false;
    if (path.empty()) {
        LOGW_LOG(LOG_INFO, "Invalid log path.");
        return false;
    }
    LineBatch batch(sink);
    if (rotatedCopy != nullptr) {
        DrainRotatedCopy(batch);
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
    UniqueFd file(OpenForFollow(path, &st));
    if (file.Get() < 0) {
        LogOpenFailure(path);
        return true;
    }
    bool replaced = !SameIdentity(st);
    if (offset < 0) {
        if (replaced) {
            BeginRotation(st, file.Release(), false, batch);  // no position: no unread rest to look for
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
            ForgetResumedOffset();
            return true;
        }
        rotated = true;
    } else if (!replaced && size >= offset && headLength > 0 && !DescriptorBeginsWithHead(file.Get())) {
        // Cut and written again up to or past our position (or deleted and
        // created again under a reused inode number): the size alone hides it.
        rotated = true;
    }
    if (rotated) {
        // Replaced: the rest is in the file still held open. Cut in place
        // (copy and truncate): it can only be in a copy found by name.
        BeginRotation(st, file.Release(), replaced, batch);
        return true;
    }
    HoldIdentity(st.st_dev, st.st_ino);
    seenModified = ModifiedNs(st);
    CaptureHead(file.Get());
    live.Reset(file.Release());
    if (size > offset) {
        ReadLiveLines(live.Get(), static_cast<uint64_t>(size), batch);
    }
    return true;
}
