#include "common/basecomm/common/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "common/basecomm/common/spool_record.h"
#include "platform/host_services.h"
#include "platform/log.h"
#include "utils/file/error_text.h"
#include "utils/safeio/move_aside.h"
#include "utils/safeio/posix_io.h"
#include "utils/safeio/safe_open.h"

#define SPOOL_LOG(level, ...) ZEDO_LOG("basecomm", "src/common/basecomm/common/spool", level, __VA_ARGS__)

namespace Common {
namespace BaseComm {

namespace {

const char* const SPOOL_DIR_SETTING = "spooldir";
const char* const SPOOL_MAX_BYTES_SETTING = "spoolmaxbytes";
const char* const SPOOL_LOCK_FILE = "spool.lock";
const char* const SEGMENT_SUFFIX = ".seg";
const char* const LEGACY_SUFFIX = ".spool";         // the earlier single-file form
const char* const LEGACY_REWRITE_SUFFIX = ".spool.tmp";  // its rewrite, left by a crash
constexpr size_t SEGMENT_NUMBER_DIGITS = 16;
constexpr mode_t SPOOL_FILE_MODE = 0600;
constexpr mode_t SPOOL_DIR_MODE = 0700;
// Past these, the numbers are given out afresh at a start (see Renumber).
constexpr uint64_t RENUMBER_ABOVE = 1ULL << 62;
// An empty newest segment at least this large is deleted by the sync thread.
constexpr uint64_t DRAINED_TAIL_MIN_BYTES = 4096;
// The piece of a file of the earlier form read at a time while converting.
constexpr size_t CONVERT_WINDOW_BYTES = 4 << 20;
constexpr int APPEND_FLAGS = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
constexpr int READ_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// The whole range, or false (errno EIO when the file is shorter).
bool PreadExact(int fd, char* data, size_t size, uint64_t offset)
{
    ssize_t got = PreadFull(fd, data, size, static_cast<off_t>(offset));
    if (got >= 0 && static_cast<size_t>(got) != size) {
        errno = EIO;
    }
    return got >= 0 && static_cast<size_t>(got) == size;
}

// Ranges of consecutive sequence numbers, for as few done records as may be.
std::string DoneRecords(std::vector<uint64_t> seqs)
{
    std::sort(seqs.begin(), seqs.end());
    std::string out;
    size_t i = 0;
    while (i < seqs.size()) {
        size_t j = i + 1;
        while (j < seqs.size() && seqs[j] == seqs[j - 1] + 1 && j - i < UINT32_MAX) {
            ++j;
        }
        uint8_t record[SPOOL_RECORD_HEADER_SIZE];
        EncodeSpoolDone(record, seqs[i], static_cast<uint32_t>(j - i));
        out.append(reinterpret_cast<const char*>(record), sizeof(record));
        i = j;
    }
    return out;
}

// Sorted, merged [first, end) ranges of done sequence numbers.
class DoneRanges {
public:
    // False for a range no spool writes (it would wrap, or starts at 0).
    bool Add(uint64_t first, uint32_t count)
    {
        if (first == 0 || count == 0 || first > UINT64_MAX - count) {
            return false;
        }
        ranges.emplace_back(first, first + count);
        sorted = false;
        return true;
    }
    bool Covers(uint64_t seq)
    {
        if (!sorted) {
            Merge();
        }
        auto after = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(seq, UINT64_MAX));
        return after != ranges.begin() && seq < std::prev(after)->second;
    }
    uint64_t Last() const
    {
        uint64_t last = 0;
        for (const auto& r : ranges) {
            last = std::max(last, r.second - 1);
        }
        return last;
    }

private:
    void Merge()
    {
        std::sort(ranges.begin(), ranges.end());
        std::vector<std::pair<uint64_t, uint64_t>> merged;
        for (const auto& r : ranges) {
            if (!merged.empty() && r.first <= merged.back().second) {
                merged.back().second = std::max(merged.back().second, r.second);
            } else {
                merged.push_back(r);
            }
        }
        ranges.swap(merged);
        sorted = true;
    }

    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    bool sorted = true;
};

// The records of a file of the earlier form, read CONVERT_WINDOW_BYTES at a
// time (more only for a record longer than that), so that a file far larger
// than memory converts. onRecord(record, bytesOfRecord) sees every good
// record in file order. False with errno on a read error; foreign is set
// when the file does not start as a spool file.
template <typename OnRecord>
bool ScanInPieces(int fd, uint64_t size, uint32_t maxPayload, uint64_t& corrupt, bool& foreign, OnRecord onRecord)
{
    std::string window;
    uint64_t at = 0;
    size_t want = CONVERT_WINDOW_BYTES;
    bool inBadStretch = false;
    foreign = false;
    while (at < size) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(size - at, want));
        window.resize(length);
        if (!PreadExact(fd, &window[0], length, at)) {
            return false;
        }
        const bool last = at + length == size;
        SpoolScan scan = ScanSpool(window.data(), length, maxPayload);
        if (at == 0 && scan.foreign) {
            foreign = true;
            return true;
        }
        for (const SpoolRecord& r : scan.records) {
            onRecord(r, window.data() + r.offset);
        }
        // A bad stretch that the last window already counted goes on here.
        const bool goesOn = inBadStretch && !scan.records.empty() && scan.records.front().offset > 0;
        corrupt += scan.corrupt - (goesOn && scan.corrupt > 0 ? 1 : 0);
        inBadStretch = inBadStretch && scan.records.empty();
        if (last || !scan.tornTail) {
            at += length;
            want = CONVERT_WINDOW_BYTES;
            continue;
        }
        // Bytes after the last good record: a record cut by the window (read
        // it whole next), or bad bytes (skip them, keeping a header's worth).
        const size_t cut = scan.goodEnd;
        const uint8_t* h = reinterpret_cast<const uint8_t*>(window.data()) + cut;
        const bool header = length - cut >= SPOOL_RECORD_HEADER_SIZE && h[0] == (SPOOL_RECORD_MAGIC & 0xff) &&
                            h[1] == (SPOOL_RECORD_MAGIC >> 8) && h[2] == SPOOL_RECORD_ITEM;
        const uint32_t payload = header ? static_cast<uint32_t>(h[4] | h[5] << 8 | h[6] << 16 | h[7] << 24) : 0;
        if (cut > 0 || (header && payload <= maxPayload && SPOOL_RECORD_HEADER_SIZE + payload > length)) {
            at += cut;
            want = std::max<size_t>(CONVERT_WINDOW_BYTES, SPOOL_RECORD_HEADER_SIZE + payload);
            continue;
        }
        if (!inBadStretch) {
            ++corrupt;
            inBadStretch = true;
        }
        at += length - (SPOOL_RECORD_HEADER_SIZE - 1);
        want = CONVERT_WINDOW_BYTES;
    }
    return true;
}

uint64_t ReadMaxBytesSetting()
{
    std::string text;
    if (!GetAgentStringConfig(SPOOL_MAX_BYTES_SETTING, text) || text.empty()) {
        return SPOOL_MAX_BYTES_DEFAULT;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == '-') {
        SPOOL_LOG(LOG_ERROR, "Spool cap setting is invalid, use the default.[spoolmaxbytes=%s, default=%llu]",
                  text.c_str(), static_cast<unsigned long long>(SPOOL_MAX_BYTES_DEFAULT));
        return SPOOL_MAX_BYTES_DEFAULT;
    }
    return value < SPOOL_MAX_BYTES_MIN ? SPOOL_MAX_BYTES_MIN : value;
}

}  // namespace

// An open segment file; a sync may hold it while the queue deletes it.
struct QueueSpool::File {
    explicit File(int descriptor) : owner(descriptor), fd(descriptor) {}
    UniqueFd owner;
    const int fd;
};

QueueSpool::~QueueSpool() = default;

std::string QueueSpool::SegmentName(uint64_t number) const
{
    static const char digits[] = "0123456789abcdef";
    std::string name = prefix + ".";
    for (int shift = 60; shift >= 0; shift -= 4) {
        name += digits[(number >> shift) & 0xf];
    }
    return name + SEGMENT_SUFFIX;
}

bool QueueSpool::Open(Spool* spool, int directory, const std::string& directoryPath, SpoolQueueKind queueKind,
                      uint64_t maxBytes, size_t maxItems, SpoolLoad& load)
{
    std::lock_guard<std::mutex> lock(mutex);
    owner = spool;
    dirFd = directory;
    kind = queueKind;
    prefix = queueKind == SPOOL_QUEUE_EVENT ? "event" : "syslog";
    dirPath = directoryPath;
    budget = maxBytes;
    segmentBytes = std::min(SPOOL_SEGMENT_BYTES, std::max(SPOOL_SEGMENT_BYTES_MIN, budget / 8));
    nextSeq = 1;
    nextSegment = 1;
    totalBytes = 0;
    segments.clear();
    index.clear();
    pendingCount = 0;
    writeFailing = false;
    itemsNotWritten = 0;
    directoryChanged = false;

    std::vector<uint64_t> numbers;
    bool legacy = false;
    bool ok = ListSegments(numbers, legacy);
    if (ok && legacy) {
        ok = ConvertLegacy(numbers, load) && ListSegments(numbers, legacy);
    }
    ok = ok && LoadSegments(numbers, maxItems, load);
    if (!ok) {
        segments.clear();
        index.clear();
        pendingCount = 0;
        totalBytes = 0;
        load.items.clear();
        return false;
    }
    open.store(true, std::memory_order_release);
    return true;
}

// The queue's segment numbers, oldest first; legacy says whether a file of
// the earlier form is there. A name with a number no spool gives is moved
// aside; the earlier form's leftover rewrite is deleted.
bool QueueSpool::ListSegments(std::vector<uint64_t>& numbers, bool& legacy)
{
    numbers.clear();
    legacy = false;
    UniqueFd listing(openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing ? fdopendir(listing.Get()) : nullptr;
    if (dir == nullptr) {
        ErrorText text(errno);
        SPOOL_LOG(LOG_ERROR, "Open spool file failed, the queue runs without a spool.[queue=%s, dir=%s, error=%s]",
                  prefix.c_str(), dirPath.c_str(), text.Get());
        return false;
    }
    (void)listing.Release();
    std::vector<std::string> strays;
    const std::string lead = prefix + ".";
    const size_t segmentNameLength = lead.size() + SEGMENT_NUMBER_DIGITS + strlen(SEGMENT_SUFFIX);
    for (struct dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == prefix + LEGACY_SUFFIX) {
            legacy = true;
        } else if (name == prefix + LEGACY_REWRITE_SUFFIX ||
                   (name.size() == segmentNameLength + 4 && name.compare(0, lead.size(), lead) == 0 &&
                    name.compare(segmentNameLength - strlen(SEGMENT_SUFFIX), std::string::npos, ".seg.tmp") == 0)) {
            (void)unlinkat(dirFd, name.c_str(), 0);  // a rewrite a crash cut short
        } else if (name.size() == segmentNameLength && name.compare(0, lead.size(), lead) == 0 &&
                   name.compare(name.size() - strlen(SEGMENT_SUFFIX), std::string::npos, SEGMENT_SUFFIX) == 0) {
            const std::string digits = name.substr(lead.size(), SEGMENT_NUMBER_DIGITS);
            char* end = nullptr;
            const uint64_t number = strtoull(digits.c_str(), &end, 16);
            if (digits.find_first_not_of("0123456789abcdef") != std::string::npos || number == 0 ||
                number == UINT64_MAX) {
                strays.push_back(name);
            } else {
                numbers.push_back(number);
            }
        }
    }
    closedir(dir);
    for (const std::string& name : strays) {
        if (!MoveAside(name, "not a segment number this spool gives")) {
            return false;
        }
    }
    std::sort(numbers.begin(), numbers.end());
    return true;
}

bool QueueSpool::MoveAside(const std::string& fileName, const char* reason)
{
    std::string movedTo;
    if (::MoveAside(dirFd, fileName, movedTo)) {
        SPOOL_LOG(LOG_ERROR, "Spool file cannot be read, move it aside.[file=%s, movedTo=%s, reason=%s]",
                  PathOf(fileName).c_str(), movedTo.c_str(), reason);
        return true;
    }
    if (errno == ENOENT) {
        return true;
    }
    ErrorText text(errno);
    SPOOL_LOG(LOG_ERROR, "Move spool file aside failed, the queue runs without a spool.[file=%s, error=%s]",
              PathOf(fileName).c_str(), text.Get());
    return false;
}

// Opens and reads one whole file of the directory (a segment, or the newest
// one's end when converting); refusal says why it cannot be used.
bool QueueSpool::ReadSegment(const std::string& fileName, bool forAppend, UniqueFd& fd, std::string& bytes,
                             std::string& refusal)
{
    fd.Reset(openat(dirFd, fileName.c_str(), forAppend ? (APPEND_FLAGS & ~O_WRONLY) | O_RDWR : READ_FLAGS));
    struct stat st;
    if (!fd || fstat(fd.Get(), &st) != 0) {
        ErrorText text(errno);
        refusal = text.Get();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        refusal = "not a regular file";
        return false;
    }
    if (st.st_uid != geteuid()) {
        refusal = "owned by another user";
        return false;
    }
    if ((st.st_mode & 07777) != SPOOL_FILE_MODE) {
        (void)fchmod(fd.Get(), SPOOL_FILE_MODE);
    }
    try {
        bytes.resize(static_cast<size_t>(st.st_size));
    } catch (const std::exception&) {
        refusal = "too large to read";
        return false;
    }
    if (!PreadExact(fd.Get(), &bytes[0], bytes.size(), 0)) {
        ErrorText text(errno);
        refusal = text.Get();
        return false;
    }
    return true;
}

// Reads the segments newest first, one at a time, and keeps the newest
// maxItems pending items; the rest of what is pending is dropped as a full
// queue would drop it. A segment left with nothing pending is deleted.
bool QueueSpool::LoadSegments(const std::vector<uint64_t>& numbers, size_t maxItems, SpoolLoad& load)
{
    std::vector<SpooledItem> newestFirst;
    std::string bytes;              // one segment at a time, the buffer kept for the next
    uint64_t ceiling = UINT64_MAX;  // every item lies below the items of later segments
    for (size_t i = numbers.size(); i-- > 0;) {
        if (!LoadSegment(numbers[i], i + 1 == numbers.size(), maxItems, load, ceiling, newestFirst, bytes)) {
            return false;
        }
    }
    load.items.assign(std::make_move_iterator(newestFirst.rbegin()), std::make_move_iterator(newestFirst.rend()));
    for (const SpooledItem& item : load.items) {
        index.push_back(Location{item.seq, false});
    }
    pendingCount = load.items.size();
    if (segments.empty()) {
        nextSeq = 1;  // nothing is pending: the numbers start again
        nextSegment = 1;
        return true;
    }
    nextSegment = numbers.back() + 1;
    if (nextSeq > RENUMBER_ABOVE || nextSegment > RENUMBER_ABOVE) {
        return Renumber(load);
    }
    return true;
}

bool QueueSpool::LoadSegment(uint64_t number, bool newest, size_t maxItems, SpoolLoad& load, uint64_t& ceiling,
                             std::vector<SpooledItem>& newestFirst, std::string& bytes)
{
    const std::string name = SegmentName(number);
    UniqueFd fd;
    std::string refusal;
    if (!ReadSegment(name, newest, fd, bytes, refusal)) {
        return MoveAside(name, refusal.c_str());
    }
    if (bytes.size() < SPOOL_SEGMENT_HEADER_SIZE) {
        // Made, and cut short or never written, by a crash: nothing in it.
        fd.Reset();
        (void)unlinkat(dirFd, name.c_str(), 0);
        directoryChanged = true;
        return true;
    }
    uint16_t headerQueue = 0;
    uint64_t headerNumber = 0;
    if (!DecodeSpoolSegmentHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), headerQueue,
                                  headerNumber) ||
        headerQueue != kind || headerNumber != number) {
        fd.Reset();
        return MoveAside(name, "not a spool segment");
    }
    const uint32_t maxPayload = static_cast<uint32_t>(std::min<uint64_t>(budget, UINT32_MAX));
    SpoolScan scan = ScanSpool(bytes.data() + SPOOL_SEGMENT_HEADER_SIZE, bytes.size() - SPOOL_SEGMENT_HEADER_SIZE,
                               maxPayload);
    uint64_t corrupt = scan.corrupt;
    Segment segment;
    segment.number = number;
    segment.bytes = bytes.size();
    if (scan.tornTail) {
        // A write a crash cut short: dropped quietly from the newest segment,
        // where the next append starts at the last whole record.
        const uint64_t goodEnd = SPOOL_SEGMENT_HEADER_SIZE + scan.goodEnd;
        if (newest && ftruncate(fd.Get(), static_cast<off_t>(goodEnd)) == 0) {
            segment.bytes = goodEnd;
            segment.dirty = true;
        } else {
            ++corrupt;
        }
    }
    DoneRanges done;
    for (const SpoolRecord& r : scan.records) {
        if (r.kind == SPOOL_RECORD_DONE) {
            corrupt += done.Add(r.seq, r.tag) ? 0 : 1;
        }
    }
    nextSeq = std::max(nextSeq, done.Last() + 1);
    std::vector<uint64_t> dropped;
    for (auto r = scan.records.rbegin(); r != scan.records.rend(); ++r) {
        if (r->kind != SPOOL_RECORD_ITEM) {
            continue;
        }
        if (r->seq == 0 || r->seq >= ceiling) {
            ++corrupt;  // out of order: not a number this spool gave here
            continue;
        }
        ceiling = r->seq;
        segment.lastSeq = std::max(segment.lastSeq, r->seq);
        nextSeq = std::max(nextSeq, r->seq + 1);
        if (done.Covers(r->seq)) {
            continue;
        }
        if (newestFirst.size() >= maxItems) {
            dropped.push_back(r->seq);
            continue;
        }
        SpooledItem item;
        item.seq = r->seq;
        item.tag = r->tag;
        item.payload.assign(bytes, SPOOL_SEGMENT_HEADER_SIZE + r->offset + SPOOL_RECORD_HEADER_SIZE, r->length);
        newestFirst.push_back(std::move(item));
        ++segment.live;
    }
    load.overflowed += dropped.size();
    load.corrupt += corrupt;
    if (corrupt > 0) {
        SPOOL_LOG(LOG_ERROR, "Skip corrupt spool records.[file=%s, skipped=%llu]", PathOf(name).c_str(),
                  static_cast<unsigned long long>(corrupt));
    }
    if (segment.live == 0) {
        fd.Reset();
        if (unlinkat(dirFd, name.c_str(), 0) != 0) {
            ErrorText text(errno);
            SPOOL_LOG(LOG_ERROR, "Delete spool segment failed.[file=%s, error=%s]", PathOf(name).c_str(), text.Get());
        }
        directoryChanged = true;
        return true;
    }
    if (corrupt > 0 && !RewriteSegment(segment, newestFirst, fd)) {
        return false;
    }
    if (!newest) {
        fd.Reset(dropped.empty() ? -1 : openat(dirFd, name.c_str(), APPEND_FLAGS));
    }
    segment.file = fd ? std::make_shared<File>(fd.Release()) : nullptr;
    totalBytes += segment.bytes;
    segments.push_front(std::move(segment));
    if (!dropped.empty()) {
        WriteDone(0, dropped);
    }
    return true;
}

// A segment with corrupt records is written again with only its pending
// items (the last segment.live of newestFirst), under a temporary name
// renamed over it once on disk, so that the next start does not meet and
// count the same damage again. fd receives the new file, for appends.
bool QueueSpool::RewriteSegment(Segment& segment, const std::vector<SpooledItem>& newestFirst, UniqueFd& fd)
{
    const std::string name = SegmentName(segment.number);
    const std::string temporary = name + ".tmp";
    (void)unlinkat(dirFd, temporary.c_str(), 0);
    UniqueFd fresh(openat(dirFd, temporary.c_str(), (APPEND_FLAGS & ~O_WRONLY) | O_RDWR | O_CREAT | O_EXCL,
                          SPOOL_FILE_MODE));
    std::string bytes(SPOOL_SEGMENT_HEADER_SIZE, '\0');
    EncodeSpoolSegmentHeader(reinterpret_cast<uint8_t*>(&bytes[0]), kind, segment.number);
    for (size_t i = newestFirst.size(); i-- > newestFirst.size() - segment.live;) {
        const SpooledItem& item = newestFirst[i];
        uint8_t header[SPOOL_RECORD_HEADER_SIZE];
        EncodeSpoolItemHeader(header, item.seq, item.tag, static_cast<uint32_t>(item.payload.size()),
                              SpoolPayloadCrc(item.payload.data(), item.payload.size()));
        bytes.append(reinterpret_cast<const char*>(header), sizeof(header));
        bytes += item.payload;
    }
    if (!fresh || !WriteAll(fresh.Get(), bytes.data(), bytes.size()) || fdatasync(fresh.Get()) != 0 ||
        renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0 || fsync(dirFd) != 0) {
        ErrorText text(errno);
        SPOOL_LOG(LOG_ERROR, "Rewrite spool segment failed, the queue runs without a spool.[file=%s, error=%s]",
                  PathOf(name).c_str(), text.Get());
        if (fresh) {
            (void)unlinkat(dirFd, temporary.c_str(), 0);
        }
        return false;
    }
    segment.bytes = bytes.size();
    fd = std::move(fresh);
    return true;
}

// The earlier form: one file of records, with the done records anywhere
// after their items. Two passes in pieces, so that a file far larger than
// memory converts: the done ranges, then the pending items, copied as they
// are into segments after any already there. Segments that an interrupted
// conversion left hold its first items: those are not copied twice. The
// file is deleted once the segments and the directory are on disk.
bool QueueSpool::ConvertLegacy(const std::vector<uint64_t>& numbers, SpoolLoad& load)
{
    const std::string name = prefix + LEGACY_SUFFIX;
    UniqueFd fd(openat(dirFd, name.c_str(), READ_FLAGS));
    struct stat st;
    if (!fd || fstat(fd.Get(), &st) != 0) {
        ErrorText text(errno);
        return MoveAside(name, text.Get());
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        fd.Reset();
        return MoveAside(name, S_ISREG(st.st_mode) ? "owned by another user" : "not a regular file");
    }
    uint64_t resumeAfter = 0;
    if (!numbers.empty()) {
        UniqueFd newest;
        std::string bytes;
        std::string refusal;
        if (ReadSegment(SegmentName(numbers.back()), false, newest, bytes, refusal) &&
            bytes.size() >= SPOOL_SEGMENT_HEADER_SIZE) {
            SpoolScan scan = ScanSpool(bytes.data() + SPOOL_SEGMENT_HEADER_SIZE,
                                       bytes.size() - SPOOL_SEGMENT_HEADER_SIZE, UINT32_MAX);
            for (const SpoolRecord& r : scan.records) {
                resumeAfter = r.kind == SPOOL_RECORD_ITEM ? std::max(resumeAfter, r.seq) : resumeAfter;
            }
        }
        nextSegment = numbers.back() + 1;
    }
    const uint32_t maxPayload = static_cast<uint32_t>(std::min<uint64_t>(budget, UINT32_MAX));
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    DoneRanges done;
    uint64_t corrupt = 0;
    bool foreign = false;
    bool ok = ScanInPieces(fd.Get(), size, maxPayload, corrupt, foreign, [&](const SpoolRecord& r, const char*) {
        if (r.kind == SPOOL_RECORD_DONE) {
            (void)done.Add(r.seq, r.tag);
        }
    });
    if (ok && foreign) {
        fd.Reset();
        return MoveAside(name, "not a spool file");
    }
    uint64_t copied = 0;
    uint64_t lastCopied = resumeAfter;
    corrupt = 0;
    ok = ok && ScanInPieces(fd.Get(), size, maxPayload, corrupt, foreign, [&](const SpoolRecord& r, const char* at) {
             if (!ok || r.kind != SPOOL_RECORD_ITEM || r.seq <= lastCopied || r.seq == UINT64_MAX ||
                 done.Covers(r.seq)) {
                 return;
             }
             const size_t recordSize = SPOOL_RECORD_HEADER_SIZE + r.length;
             struct iovec part = {const_cast<char*>(at), recordSize};
             if (segments.empty() || (segments.back().bytes > SPOOL_SEGMENT_HEADER_SIZE &&
                                      segments.back().bytes + recordSize > segmentBytes)) {
                 ok = StartSegment();
             }
             ok = ok && AppendBytes(segments.size() - 1, &part, 1, recordSize);
             lastCopied = r.seq;
             ++copied;
         });
    ok = ok && SyncAllNow() && unlinkat(dirFd, name.c_str(), 0) == 0 && fsync(dirFd) == 0;
    if (!ok) {
        ErrorText text(errno);
        SPOOL_LOG(LOG_ERROR, "Convert spool file failed, the queue runs without a spool.[file=%s, error=%s]",
                  PathOf(name).c_str(), text.Get());
        segments.clear();
        return false;
    }
    if (corrupt > 0) {
        SPOOL_LOG(LOG_ERROR, "Skip corrupt spool records.[file=%s, skipped=%llu]", PathOf(name).c_str(),
                  static_cast<unsigned long long>(corrupt));
    }
    load.corrupt += corrupt;
    SPOOL_LOG(LOG_INFO, "Spool file is converted to segments.[file=%s, items=%llu, segments=%zu]",
              PathOf(name).c_str(), static_cast<unsigned long long>(copied), segments.size());
    segments.clear();
    totalBytes = 0;
    directoryChanged = false;
    return true;
}

// Numbers near the top of their range (only a damaged or foreign spool
// gets there) are given out afresh, so that they can never wrap: the
// pending items, in memory already, are written to new segments from seq 1
// and the old segments deleted. After a crash in between, the new segments'
// items are read first and the old ones, numbered above them, are skipped
// as out of order (where the segment numbers start again too, the old
// items come once more instead).
bool QueueSpool::Renumber(SpoolLoad& load)
{
    std::deque<Segment> old;
    old.swap(segments);
    nextSegment = nextSegment > RENUMBER_ABOVE ? 1 : nextSegment;
    nextSeq = 1;
    totalBytes = 0;
    index.clear();
    bool ok = true;
    for (SpooledItem& item : load.items) {
        const size_t recordSize = SPOOL_RECORD_HEADER_SIZE + item.payload.size();
        uint8_t header[SPOOL_RECORD_HEADER_SIZE];
        EncodeSpoolItemHeader(header, nextSeq, item.tag, static_cast<uint32_t>(item.payload.size()),
                              SpoolPayloadCrc(item.payload.data(), item.payload.size()));
        struct iovec parts[2] = {{header, sizeof(header)}, {&item.payload[0], item.payload.size()}};
        if (segments.empty() || (segments.back().bytes > SPOOL_SEGMENT_HEADER_SIZE &&
                                 segments.back().bytes + recordSize > segmentBytes)) {
            ok = StartSegment();
        }
        if (!ok || !AppendBytes(segments.size() - 1, parts, 2, recordSize)) {
            ok = false;
            break;
        }
        item.seq = nextSeq++;
        segments.back().lastSeq = item.seq;
        ++segments.back().live;
        index.push_back(Location{item.seq, false});
    }
    if (!ok || !SyncAllNow()) {
        ErrorText text(errno);
        SPOOL_LOG(LOG_ERROR, "Renumber spool failed, the queue runs without a spool.[queue=%s, dir=%s, error=%s]",
                  prefix.c_str(), dirPath.c_str(), text.Get());
        for (const Segment& s : segments) {
            (void)unlinkat(dirFd, SegmentName(s.number).c_str(), 0);
        }
        return false;
    }
    for (const Segment& s : old) {
        (void)unlinkat(dirFd, SegmentName(s.number).c_str(), 0);
    }
    (void)fsync(dirFd);
    SPOOL_LOG(LOG_INFO, "Spool numbers are given out afresh.[queue=%s, items=%zu]", prefix.c_str(),
              load.items.size());
    return true;
}

// A new newest segment, its header written; errno on failure. A name taken
// already (a file left where a segment could not be deleted) is skipped.
bool QueueSpool::StartSegment()
{
    for (int tries = 0; tries < 8; ++tries) {
        if (nextSegment == UINT64_MAX) {
            errno = EOVERFLOW;
            return false;
        }
        const uint64_t number = nextSegment++;
        const std::string name = SegmentName(number);
        UniqueFd fd(openat(dirFd, name.c_str(), APPEND_FLAGS | O_CREAT | O_EXCL, SPOOL_FILE_MODE));
        if (!fd && errno == EEXIST) {
            continue;
        }
        if (!fd) {
            return false;
        }
        uint8_t header[SPOOL_SEGMENT_HEADER_SIZE];
        EncodeSpoolSegmentHeader(header, kind, number);
        const ssize_t written = WriteRetry(fd.Get(), header, sizeof(header));
        if (written != static_cast<ssize_t>(sizeof(header))) {
            const int error = written < 0 ? errno : ENOSPC;
            fd.Reset();
            (void)unlinkat(dirFd, name.c_str(), 0);
            errno = error;
            return false;
        }
        Segment segment;
        segment.number = number;
        segment.bytes = SPOOL_SEGMENT_HEADER_SIZE;
        segment.lastSeq = nextSeq - 1;
        segment.file = std::make_shared<File>(fd.Release());
        segment.dirty = true;
        segments.push_back(std::move(segment));
        totalBytes += SPOOL_SEGMENT_HEADER_SIZE;
        directoryChanged = true;
        owner->NoteWritten();
        return true;
    }
    errno = EEXIST;
    return false;
}

// One write to a segment; errno on failure. A write cut short is cut off
// again, so that the next record follows the last whole one; where that
// fails too, the part stays and is counted (a load skips it as corrupt).
bool QueueSpool::AppendBytes(size_t at, const struct iovec* parts, int count, size_t size)
{
    Segment& segment = segments[at];
    if (!segment.file) {
        const int fd = openat(dirFd, SegmentName(segment.number).c_str(), APPEND_FLAGS);
        if (fd < 0) {
            return false;
        }
        segment.file = std::make_shared<File>(fd);
    }
    const ssize_t written = WritevRetry(segment.file->fd, parts, count);
    if (written != static_cast<ssize_t>(size)) {
        const int error = written < 0 ? errno : ENOSPC;
        if (written > 0 && ftruncate(segment.file->fd, static_cast<off_t>(segment.bytes)) != 0) {
            segment.bytes += static_cast<uint64_t>(written);
            totalBytes += static_cast<uint64_t>(written);
        }
        errno = error;
        return false;
    }
    segment.bytes += size;
    totalBytes += size;
    segment.dirty = true;
    owner->NoteWritten();
    return true;
}

// At an open, where nothing waits on the disk: every written segment and
// the directory are synced before the caller deletes what they replace.
bool QueueSpool::SyncAllNow()
{
    for (Segment& s : segments) {
        if (s.file && s.dirty && fdatasync(s.file->fd) != 0) {
            return false;
        }
        s.dirty = false;
    }
    return fsync(dirFd) == 0;
}

void QueueSpool::DeleteSegment(size_t at)
{
    const std::string name = SegmentName(segments[at].number);
    if (unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
        ErrorText text(errno);
        SPOOL_LOG(LOG_ERROR, "Delete spool segment failed.[file=%s, error=%s]", PathOf(name).c_str(), text.Get());
    }
    totalBytes -= segments[at].bytes;
    segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(at));
    directoryChanged = true;
    owner->NoteWritten();
}

// The segment that holds seq: the first whose last number reaches it.
size_t QueueSpool::SegmentAt(uint64_t seq) const
{
    auto found = std::lower_bound(segments.begin(), segments.end(), seq,
                                  [](const Segment& s, uint64_t wanted) { return s.lastSeq < wanted; });
    return static_cast<size_t>(found - segments.begin());
}

// Done records go into the segment of their items, so that each segment
// alone says which of its items are pending, and deleting one never brings
// back the items of another.
void QueueSpool::WriteDone(size_t at, const std::vector<uint64_t>& seqs)
{
    std::string records = DoneRecords(seqs);
    struct iovec part = {&records[0], records.size()};
    if (!AppendBytes(at, &part, 1, records.size())) {
        ReportWriteFailure(errno);  // the items come again after a restart
    }
}

void QueueSpool::Close()
{
    std::lock_guard<std::mutex> lock(mutex);
    open.store(false, std::memory_order_release);
    if (dirFd < 0) {
        return;
    }
    if (pendingCount == 0) {
        while (!segments.empty()) {
            DeleteSegment(segments.size() - 1);  // nothing to keep: the directory is left clean
        }
    }
    bool failed = false;
    for (Segment& s : segments) {
        failed = failed || (s.file && s.dirty && fdatasync(s.file->fd) != 0);
    }
    failed = failed || (directoryChanged && fsync(dirFd) != 0);
    if (failed) {
        ErrorText text(errno);
        SPOOL_LOG(LOG_ERROR, "Sync spool failed.[queue=%s, dir=%s, error=%s]", prefix.c_str(), dirPath.c_str(),
                  text.Get());
    }
    segments.clear();
    index.clear();
    pendingCount = 0;
    totalBytes = 0;
    directoryChanged = false;
    dirFd = -1;
    owner = nullptr;
}

void QueueSpool::ReportWriteFailure(int error)
{
    if (writeFailing) {
        return;  // one line per run of failures, not one per item
    }
    writeFailing = true;
    ErrorText text(error);
    SPOOL_LOG(LOG_ERROR, "Write spool failed, items are kept in memory only.[queue=%s, dir=%s, error=%s]",
              prefix.c_str(), dirPath.c_str(), text.Get());
}

// The end of a run of failures, with how many items it kept out of the
// files: the host learns that the spool holds what it is given again.
void QueueSpool::ReportWriteRecovery()
{
    if (!writeFailing) {
        return;
    }
    writeFailing = false;
    SPOOL_LOG(LOG_INFO, "Write spool works again.[queue=%s, dir=%s, itemsInMemoryOnly=%llu]", prefix.c_str(),
              dirPath.c_str(), static_cast<unsigned long long>(itemsNotWritten));
    itemsNotWritten = 0;
}

bool QueueSpool::FitsLocked(size_t payloadLength) const
{
    return totalBytes + SPOOL_SEGMENT_HEADER_SIZE + SPOOL_RECORD_HEADER_SIZE + payloadLength <= budget;
}

uint64_t QueueSpool::RoomUpTo(size_t payloadLength)
{
    std::lock_guard<std::mutex> lock(mutex);
    const uint64_t record = SPOOL_SEGMENT_HEADER_SIZE + SPOOL_RECORD_HEADER_SIZE + payloadLength;
    if (dirFd < 0 || FitsLocked(payloadLength) || record > budget) {
        return 0;
    }
    uint64_t freed = 0;
    uint64_t upTo = 0;
    for (const Segment& s : segments) {
        freed += s.bytes;
        upTo = std::max(upTo, s.lastSeq);
        if (totalBytes - freed + record <= budget) {
            break;
        }
    }
    return upTo;
}

uint64_t QueueSpool::Append(const PreparedRecord& prepared, const std::string& payload)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (dirFd < 0) {
        return 0;
    }
    const size_t recordSize = SPOOL_RECORD_HEADER_SIZE + payload.size();
    if (!segments.empty() && segments.back().live == 0 && !FitsLocked(payload.size())) {
        DeleteSegment(segments.size() - 1);
    }
    if (payload.size() > UINT32_MAX || !FitsLocked(payload.size()) || nextSeq == UINT64_MAX) {
        ReportWriteFailure(EFBIG);
        ++itemsNotWritten;
        return 0;
    }
    const Segment* newest = segments.empty() ? nullptr : &segments.back();
    if (newest == nullptr || !newest->file ||
        (newest->bytes > SPOOL_SEGMENT_HEADER_SIZE && newest->bytes + recordSize > segmentBytes)) {
        if (newest != nullptr && newest->live == 0) {
            DeleteSegment(segments.size() - 1);
        }
        if (!StartSegment()) {
            ReportWriteFailure(errno);
            ++itemsNotWritten;
            return 0;
        }
    }
    uint8_t header[SPOOL_RECORD_HEADER_SIZE];
    EncodeSpoolItemHeader(header, nextSeq, prepared.tag, static_cast<uint32_t>(payload.size()),
                          prepared.payloadCrc);
    struct iovec parts[2] = {{header, sizeof(header)}, {const_cast<char*>(payload.data()), payload.size()}};
    if (!AppendBytes(segments.size() - 1, parts, 2, recordSize)) {
        ReportWriteFailure(errno);
        ++itemsNotWritten;
        return 0;
    }
    ReportWriteRecovery();
    segments.back().lastSeq = nextSeq;
    ++segments.back().live;
    index.push_back(Location{nextSeq, false});
    ++pendingCount;
    return nextSeq++;
}

void QueueSpool::MarkDone(uint64_t seq)
{
    if (seq != 0) {
        MarkDone(std::vector<uint64_t>{seq});
    }
}

QueueSpool::Location* QueueSpool::FindPending(uint64_t seq)
{
    auto found = std::lower_bound(index.begin(), index.end(), seq,
                                  [](const Location& l, uint64_t wanted) { return l.seq < wanted; });
    return found == index.end() || found->seq != seq || found->done ? nullptr : &*found;
}

void QueueSpool::MarkDone(const std::vector<uint64_t>& seqs)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (dirFd < 0) {
        return;
    }
    // Most marks concern one segment, the oldest: grouped by segment number.
    std::vector<std::pair<uint64_t, uint64_t>> marks;
    marks.reserve(seqs.size());
    for (uint64_t seq : seqs) {
        Location* found = FindPending(seq);
        const size_t at = found == nullptr ? segments.size() : SegmentAt(seq);
        if (at == segments.size()) {
            continue;
        }
        found->done = true;
        --pendingCount;
        --segments[at].live;
        marks.emplace_back(segments[at].number, seq);
    }
    while (!index.empty() && index.front().done) {
        index.pop_front();
    }
    std::sort(marks.begin(), marks.end());
    std::vector<uint64_t> group;
    for (size_t i = 0; i < marks.size(); ++i) {
        group.push_back(marks[i].second);
        if (i + 1 < marks.size() && marks[i + 1].first == marks[i].first) {
            continue;
        }
        auto it = std::lower_bound(segments.begin(), segments.end(), marks[i].first,
                                   [](const Segment& s, uint64_t number) { return s.number < number; });
        const size_t at = static_cast<size_t>(it - segments.begin());
        const bool newest = at + 1 == segments.size();
        if (it->live == 0 && (!newest || it->bytes >= segmentBytes)) {
            DeleteSegment(at);
        } else {
            WriteDone(at, group);
        }
        group.clear();
    }
}

// Syncs outside the lock, so that pushes go on. A segment that is no
// longer the newest gives up its descriptor once synced.
void QueueSpool::Sync()
{
    std::vector<std::shared_ptr<File>> held;
    bool syncDirectory = false;
    int directory = -1;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (dirFd < 0) {
            return;
        }
        if (pendingCount == 0 && segments.size() == 1 && segments.back().live == 0 &&
            segments.back().bytes >= DRAINED_TAIL_MIN_BYTES) {
            DeleteSegment(0);  // an idle spool holds nothing on disk
        }
        for (size_t i = 0; i < segments.size(); ++i) {
            Segment& s = segments[i];
            if (s.file && s.dirty) {
                held.push_back(s.file);
                s.dirty = false;
            }
            if (i + 1 < segments.size()) {
                s.file.reset();
            }
        }
        syncDirectory = directoryChanged;
        directoryChanged = false;
        directory = dirFd;
    }
    bool failed = false;
    for (const std::shared_ptr<File>& f : held) {
        failed = failed || fdatasync(f->fd) != 0;
    }
    failed = failed || (syncDirectory && fsync(directory) != 0);
    if (failed) {
        ErrorText text(errno);
        SPOOL_LOG(LOG_ERROR, "Sync spool failed.[queue=%s, dir=%s, error=%s]", prefix.c_str(), dirPath.c_str(),
                  text.Get());
    }
}

size_t QueueSpool::PendingCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    return pendingCount;
}

uint64_t QueueSpool::FileBytes()
{
    std::lock_guard<std::mutex> lock(mutex);
    return totalBytes;
}

size_t QueueSpool::SegmentCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    return segments.size();
}

Spool::~Spool()
{
    Close();
}

// The path is walked as the configuration writer walks it, so that a
// link planted in a shared directory is not followed; a missing last
// directory is made in the directory the walk reached.
bool Spool::OpenDirectory(const std::string& dir)
{
    const char* refusal = nullptr;
    int error = 0;
    SafeOpenResult at;
    if (SafeOpen(dir, O_RDONLY, true, at)) {
        if (at.file) {
            error = ENOTDIR;
        } else if (mkdirat(at.directory.Get(), at.name.c_str(), SPOOL_DIR_MODE) != 0 && errno != EEXIST) {
            error = errno;
        }
    } else if (errno != EISDIR) {
        error = errno;
        refusal = at.refusal != SafeOpenRefusal::NONE ? SafeOpenRefusalText(at.refusal) : nullptr;
    }
    SafeOpenResult inside;
    if (error == 0 && !SafeOpen(dir + "/" + SPOOL_LOCK_FILE, O_RDONLY, true, inside)) {
        error = errno;
        refusal = inside.refusal != SafeOpenRefusal::NONE ? SafeOpenRefusalText(inside.refusal) : nullptr;
    }
    if (error == 0) {
        directory.Reset(openat(inside.directory.Get(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        error = directory ? 0 : errno;
    }
    struct stat st;
    if (error == 0 && fstat(directory.Get(), &st) != 0) {
        error = errno;
    }
    if (error == 0 && st.st_uid != geteuid()) {
        refusal = "not owned by the library's user";
    } else if (error == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refusal = "writable by others";
    }
    if (error == 0 && refusal == nullptr) {
        dirPath = dir;
        return true;
    }
    ErrorText text(error);
    SPOOL_LOG(LOG_ERROR, "Spool directory is refused, run without a spool.[dir=%s, reason=%s]", dir.c_str(),
              refusal != nullptr ? refusal : text.Get());
    directory.Reset();
    return false;
}

// Two processes appending to one file would tear each other's records.
bool Spool::TakeLock()
{
    lock.Reset(openat(directory.Get(), SPOOL_LOCK_FILE,
                      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, SPOOL_FILE_MODE));
    struct stat st;
    const char* refusal = nullptr;
    if (!lock || fstat(lock.Get(), &st) != 0) {
        refusal = "the lock file cannot be opened";
    } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        refusal = "the lock file is not a regular file of ours";
    } else if (flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        refusal = "in use by another process";
    }
    if (refusal == nullptr) {
        return true;
    }
    SPOOL_LOG(LOG_ERROR, "Spool directory is refused, run without a spool.[dir=%s, reason=%s]", dirPath.c_str(),
              refusal);
    lock.Reset();
    return false;
}

bool Spool::Open(QueueSpool& events, QueueSpool& syslog, size_t maxItems, SpoolLoad& eventLoad,
                 SpoolLoad& syslogLoad)
{
    if (IsOpen()) {
        return false;
    }
    std::string dir;
    if (!GetAgentStringConfig(SPOOL_DIR_SETTING, dir) || dir.empty()) {
        return false;
    }
    const uint64_t maxBytes = ReadMaxBytesSetting();
    if (!OpenDirectory(dir)) {
        return false;
    }
    if (!TakeLock()) {
        directory.Reset();
        return false;
    }
    files[0] = &events;
    files[1] = &syslog;
    bool eventsOpen = events.Open(this, directory.Get(), dirPath, SPOOL_QUEUE_EVENT, maxBytes / 2, maxItems, eventLoad);
    bool syslogOpen =
        syslog.Open(this, directory.Get(), dirPath, SPOOL_QUEUE_SYSLOG, maxBytes / 2, maxItems, syslogLoad);
    closing = false;
    dirty.store(false);
    if (eventsOpen || syslogOpen) {
        syncThread = CreateHipsThreadEx(SpoolSyncThreadProc, this, 0, "SpoolSyncThread");
        if (syncThread == 0) {
            SPOOL_LOG(LOG_ERROR, "Start spool sync thread failed.");
        }
    }
    if (syncThread == 0) {
        Close();
        eventLoad = SpoolLoad();
        syslogLoad = SpoolLoad();
        return false;
    }
    SPOOL_LOG(LOG_INFO, "Open spool success.[dir=%s, maxBytes=%llu]", dirPath.c_str(),
              static_cast<unsigned long long>(maxBytes));
    return true;
}

void Spool::Close()
{
    if (!IsOpen()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(syncMutex);
        closing = true;
    }
    syncWake.notify_all();
    if (syncThread != 0) {
        StopHipsThreadEx(syncThread);
        syncThread = 0;
    }
    for (QueueSpool*& f : files) {
        if (f != nullptr) {
            f->Close();
            f = nullptr;
        }
    }
    lock.Reset();
    directory.Reset();
}

void Spool::NoteWritten()
{
    if (!dirty.exchange(true)) {
        std::lock_guard<std::mutex> lock(syncMutex);
        syncWake.notify_one();
    }
}

// Sleeps until something was written, then until a second after the last
// sync: an idle spool never wakes, a busy one syncs once a second.
int Spool::SyncPass()
{
    std::unique_lock<std::mutex> lock(syncMutex);
    syncWake.wait(lock, [this] { return closing || dirty.load(); });
    if (closing) {
        return -1;  // Close syncs the files itself
    }
    syncWake.wait_until(lock, lastSync + SPOOL_SYNC_INTERVAL, [this] { return closing; });
    if (closing) {
        return -1;
    }
    dirty.store(false);
    lock.unlock();
    for (QueueSpool* f : files) {
        if (f != nullptr) {
            f->Sync();
        }
    }
    lastSync = std::chrono::steady_clock::now();
    return 0;
}

int SpoolSyncThreadProc(void* context)
{
    if (context == nullptr) {
        SPOOL_LOG(LOG_ERROR, "The parameter is null.");
        return -1;
    }
    return static_cast<Spool*>(context)->SyncPass();
}

}  // namespace BaseComm
}  // namespace Common
