#include "common/basecomm/common/spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/basecomm/common/spool_record.h"
#include "platform/host_services.h"
#include "platform/log.h"
#include "utils/file/error_text.h"
#include "utils/safeio/posix_io.h"

#define SPOOL_LOG(level, ...) ZEDO_LOG("basecomm", "src/common/basecomm/common/spool", level, __VA_ARGS__)

namespace Common {
namespace BaseComm {

namespace {

const char* const SPOOL_DIR_SETTING = "spooldir";
const char* const SPOOL_MAX_BYTES_SETTING = "spoolmaxbytes";
const char* const EVENT_SPOOL_FILE = "event.spool";
const char* const SYSLOG_SPOOL_FILE = "syslog.spool";
const char* const SPOOL_LOCK_FILE = "spool.lock";
const char* const MOVED_ASIDE_SUFFIX = ".corrupt";
const char* const COMPACT_SUFFIX = ".tmp";
constexpr mode_t SPOOL_FILE_MODE = 0600;
constexpr mode_t SPOOL_DIR_MODE = 0700;
constexpr int MOVE_ASIDE_NAMES = 10;
constexpr size_t COMPACT_BUFFER_BYTES = 1 << 20;
constexpr uint64_t TRUNCATE_EMPTY_MIN_BYTES = 4096;
constexpr int FILE_FLAGS = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// The whole range, or false (errno EIO when the file is shorter than the
// index says).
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

// The open file; a sync may hold it while a compaction swaps in another.
struct QueueSpool::File {
    explicit File(int descriptor) : owner(descriptor), fd(descriptor) {}
    UniqueFd owner;
    const int fd;
};

QueueSpool::~QueueSpool() = default;

bool QueueSpool::Open(Spool* spool, int directory, const std::string& dirPath, const char* fileName,
                      uint64_t maxBytes, SpoolLoad& load)
{
    std::lock_guard<std::mutex> lock(mutex);
    owner = spool;
    dirFd = directory;
    name = fileName;
    path = dirPath + "/" + fileName;
    budget = maxBytes;
    nextSeq = 1;
    fileBytes = 0;
    pendingBytes = 0;
    index.clear();
    pendingCount = 0;
    writeFailing = false;
    itemsNotWritten = 0;
    unsynced = false;
    renamed = false;
    if (!OpenFile(load)) {
        return false;
    }
    open.store(true, std::memory_order_release);
    return true;
}

// Two tries: a path that is not a regular file of ours, or cannot be read,
// is moved aside and a new file is made in its place.
bool QueueSpool::OpenFile(SpoolLoad& load)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool created = false;
        UniqueFd fd(openat(dirFd, name.c_str(), FILE_FLAGS));
        if (!fd && errno == ENOENT) {
            fd.Reset(openat(dirFd, name.c_str(), FILE_FLAGS | O_CREAT | O_EXCL, SPOOL_FILE_MODE));
            created = fd.IsOpen();
        }
        if (!fd) {
            int error = errno;
            if (attempt == 0 && error != EMFILE && error != ENFILE && error != ENOMEM && error != ENOSPC &&
                error != EDQUOT && error != EROFS) {
                ErrorText reason(error);
                if (MoveAside(reason.Get())) {
                    continue;
                }
                return false;
            }
            ErrorText text(error);
            SPOOL_LOG(LOG_ERROR, "Open spool file failed, the queue runs without a spool.[file=%s, error=%s]",
                      path.c_str(), text.Get());
            return false;
        }
        struct stat st;
        const char* refusal = nullptr;
        if (fstat(fd.Get(), &st) != 0) {
            refusal = "cannot be examined";
        } else if (!S_ISREG(st.st_mode)) {
            refusal = "not a regular file";
        } else if (st.st_uid != geteuid()) {
            refusal = "owned by another user";
        }
        if (refusal == nullptr && (st.st_mode & 07777) != SPOOL_FILE_MODE) {
            (void)fchmod(fd.Get(), SPOOL_FILE_MODE);
        }
        if (refusal == nullptr) {
            SpoolLoad attemptLoad;
            refusal = "cannot be read";
            if (Load(fd.Get(), attemptLoad, refusal)) {
                if (created) {
                    (void)fsync(dirFd);  // the new name outlives a power loss
                }
                file = std::make_shared<File>(fd.Release());
                load = std::move(attemptLoad);
                if (load.corrupt > 0) {
                    (void)CompactLocked(true);  // the skipped bytes are not met again
                }
                return true;
            }
        }
        fd.Reset();
        if (attempt > 0 || !MoveAside(refusal)) {
            return false;
        }
    }
    return false;
}

bool QueueSpool::Load(int fd, SpoolLoad& load, const char*& refusal)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return false;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // A file grows to its budget and a little; one far larger is not one
    // we wrote (or the cap was cut): it is not read into memory whole.
    if (size > 2 * budget + SPOOL_MAX_BYTES_MIN) {
        refusal = "larger than the cap";
        return false;
    }
    std::string bytes(static_cast<size_t>(size), '\0');
    if (!PreadExact(fd, &bytes[0], bytes.size(), 0)) {
        return false;
    }
    const uint32_t maxPayload = static_cast<uint32_t>(std::min<uint64_t>(budget, UINT32_MAX));
    SpoolScan scan = ScanSpool(bytes.data(), bytes.size(), maxPayload);
    if (scan.foreign) {
        refusal = "not a spool file";
        return false;
    }
    std::map<uint64_t, const SpoolRecord*> items;
    uint64_t lastSeq = 0;
    for (const SpoolRecord& r : scan.records) {
        if (r.kind == SPOOL_RECORD_ITEM) {
            items[r.seq] = &r;
            lastSeq = std::max(lastSeq, r.seq);
            continue;
        }
        if (r.tag == 0) {
            continue;
        }
        const uint64_t end = r.seq > UINT64_MAX - r.tag ? UINT64_MAX : r.seq + r.tag;
        lastSeq = std::max(lastSeq, end - 1);
        items.erase(items.lower_bound(r.seq), items.lower_bound(end));
    }
    for (const auto& entry : items) {
        const SpoolRecord& r = *entry.second;
        SpooledItem item;
        item.seq = r.seq;
        item.tag = r.tag;
        item.payload.assign(bytes, r.offset + SPOOL_RECORD_HEADER_SIZE, r.length);
        load.items.push_back(std::move(item));
        uint64_t recordSize = SPOOL_RECORD_HEADER_SIZE + r.length;
        index.push_back(Location{r.seq, r.offset, recordSize, false});
        ++pendingCount;
        pendingBytes += recordSize;
    }
    nextSeq = lastSeq == UINT64_MAX ? UINT64_MAX : lastSeq + 1;
    fileBytes = size;
    load.corrupt = scan.corrupt;
    if (scan.corrupt > 0) {
        SPOOL_LOG(LOG_ERROR, "Skip corrupt spool records.[file=%s, skipped=%llu]", path.c_str(),
                  static_cast<unsigned long long>(scan.corrupt));
    }
    // A torn last record is a write a crash cut short: it is dropped
    // quietly, and the next append starts where the good records end.
    if (scan.tornTail && ftruncate(fd, static_cast<off_t>(scan.goodEnd)) == 0) {
        fileBytes = scan.goodEnd;
        unsynced = true;
    }
    return true;
}

bool QueueSpool::MoveAside(const char* reason)
{
    for (int i = 0; i < MOVE_ASIDE_NAMES; ++i) {
        std::string target = name + MOVED_ASIDE_SUFFIX;
        if (i > 0) {
            target += "." + std::to_string(i);
        }
        if (renameat(dirFd, name.c_str(), dirFd, target.c_str()) == 0) {
            SPOOL_LOG(LOG_ERROR, "Spool file cannot be read, move it aside.[file=%s, movedTo=%s, reason=%s]",
                      path.c_str(), target.c_str(), reason);
            (void)fsync(dirFd);
            return true;
        }
        if (errno == ENOENT) {
            return true;
        }
    }
    ErrorText text(errno);
    SPOOL_LOG(LOG_ERROR, "Move spool file aside failed, the queue runs without a spool.[file=%s, error=%s]",
              path.c_str(), text.Get());
    return false;
}

void QueueSpool::Close()
{
    std::lock_guard<std::mutex> lock(mutex);
    open.store(false, std::memory_order_release);
    if (file) {
        if ((unsynced || renamed) && (fdatasync(file->fd) != 0 || (renamed && fsync(dirFd) != 0))) {
            ErrorText text(errno);
            SPOOL_LOG(LOG_ERROR, "Sync spool failed.[file=%s, error=%s]", path.c_str(), text.Get());
        }
        unsynced = false;
        renamed = false;
        file.reset();
    }
    index.clear();
    pendingCount = 0;
    pendingBytes = 0;
    fileBytes = 0;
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
    SPOOL_LOG(LOG_ERROR, "Write spool failed, items are kept in memory only.[file=%s, error=%s]", path.c_str(),
              text.Get());
}

// The end of a run of failures, with how many items it kept out of the
// file: the host learns that the spool holds what it is given again.
void QueueSpool::ReportWriteRecovery()
{
    if (!writeFailing) {
        return;
    }
    writeFailing = false;
    SPOOL_LOG(LOG_INFO, "Write spool works again.[file=%s, itemsInMemoryOnly=%llu]", path.c_str(),
              static_cast<unsigned long long>(itemsNotWritten));
    itemsNotWritten = 0;
}

// A write cut short leaves part of a record at the end: cut it off, so the
// next record follows the last whole one. Where the cut fails too, the part
// stays in the file and is counted in it: a restore skips it as a corrupt
// record, and every offset after it stays right.
void QueueSpool::DropPartialWrite(ssize_t written)
{
    if (written > 0 && ftruncate(file->fd, static_cast<off_t>(fileBytes)) != 0) {
        fileBytes += static_cast<uint64_t>(written);
    }
}

bool QueueSpool::Fits(size_t payloadLength)
{
    std::lock_guard<std::mutex> lock(mutex);
    return !file || fileBytes + SPOOL_RECORD_HEADER_SIZE + payloadLength <= budget;
}

uint64_t QueueSpool::Append(const PreparedRecord& prepared, const std::string& payload)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!file) {
        return 0;
    }
    const uint64_t recordSize = SPOOL_RECORD_HEADER_SIZE + payload.size();
    if (fileBytes + recordSize > budget || payload.size() > UINT32_MAX) {
        ReportWriteFailure(EFBIG);
        ++itemsNotWritten;
        return 0;
    }
    uint8_t header[SPOOL_RECORD_HEADER_SIZE];
    EncodeSpoolItemHeader(header, nextSeq, prepared.tag, static_cast<uint32_t>(payload.size()),
                          prepared.payloadCrc);
    struct iovec parts[2] = {{header, sizeof(header)},
                             {const_cast<char*>(payload.data()), payload.size()}};
    ssize_t written;
    do {
        written = writev(file->fd, parts, 2);
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(recordSize)) {
        int error = written < 0 ? errno : ENOSPC;
        DropPartialWrite(written);
        ReportWriteFailure(error);
        ++itemsNotWritten;
        return 0;
    }
    ReportWriteRecovery();
    unsynced = true;
    index.push_back(Location{nextSeq, fileBytes, recordSize, false});
    ++pendingCount;
    fileBytes += recordSize;
    pendingBytes += recordSize;
    owner->NoteWritten();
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

void QueueSpool::MarkDone(const std::vector<uint64_t>& seqs, bool record)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!file) {
        return;
    }
    std::vector<uint64_t> known;
    known.reserve(seqs.size());
    for (uint64_t seq : seqs) {
        Location* found = FindPending(seq);
        if (found == nullptr) {
            continue;
        }
        found->done = true;
        pendingBytes -= found->size;
        --pendingCount;
        known.push_back(seq);
    }
    while (!index.empty() && index.front().done) {
        index.pop_front();
    }
    if (record && !known.empty()) {
        WriteDoneLocked(known);
    }
}

void QueueSpool::WriteDoneLocked(const std::vector<uint64_t>& seqs)
{
    const std::string records = DoneRecords(seqs);
    if (fileBytes + records.size() > budget) {
        (void)CompactLocked(false);  // what is done is left out: no mark needed, and the cap holds
        return;
    }
    ssize_t written;
    do {
        written = write(file->fd, records.data(), records.size());
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(records.size())) {
        int error = written < 0 ? errno : ENOSPC;
        DropPartialWrite(written);
        ReportWriteFailure(error);  // the items come again after a restart
        return;
    }
    fileBytes += records.size();
    unsynced = true;
    owner->NoteWritten();
}

bool QueueSpool::Compact()
{
    std::lock_guard<std::mutex> lock(mutex);
    return CompactLocked(false);
}

// Rewrites the file with the pending records under a temporary name and
// renames it over the file. syncNow: the new file and the directory are
// synced before and after the rename; otherwise (on the push path, which
// never waits for a disk) the sync thread syncs both within a second.
bool QueueSpool::CompactLocked(bool syncNow)
{
    if (!file) {
        return false;
    }
    if (pendingCount == 0) {
        index.clear();
        if (fileBytes == 0) {
            return true;
        }
        if (ftruncate(file->fd, 0) != 0) {
            ErrorText text(errno);
            SPOOL_LOG(LOG_ERROR, "Compact spool failed.[file=%s, error=%s]", path.c_str(), text.Get());
            return false;
        }
        fileBytes = 0;
        return true;
    }
    const std::string temporary = name + COMPACT_SUFFIX;
    (void)unlinkat(dirFd, temporary.c_str(), 0);
    UniqueFd fd(openat(dirFd, temporary.c_str(), FILE_FLAGS | O_CREAT | O_EXCL, SPOOL_FILE_MODE));
    // Pending records are mostly side by side: one read per run of them.
    std::deque<Location> moved;
    uint64_t offset = 0;
    bool ok = fd.IsOpen();
    std::string buffer;
    for (auto it = index.begin(); ok && it != index.end();) {
        if (it->done) {
            ++it;
            continue;
        }
        const uint64_t runStart = it->offset;
        uint64_t runEnd = runStart;
        for (; it != index.end() && !it->done && it->offset == runEnd; ++it) {
            moved.push_back(Location{it->seq, offset + (it->offset - runStart), it->size, false});
            runEnd += it->size;
        }
        const size_t at = buffer.size();
        buffer.resize(at + (runEnd - runStart));
        ok = PreadExact(file->fd, &buffer[at], static_cast<size_t>(runEnd - runStart), runStart);
        offset += runEnd - runStart;
        if (ok && buffer.size() >= COMPACT_BUFFER_BYTES) {
            ok = WriteAll(fd.Get(), buffer.data(), buffer.size());
            buffer.clear();
        }
    }
    ok = ok && WriteAll(fd.Get(), buffer.data(), buffer.size()) && (!syncNow || fdatasync(fd.Get()) == 0) &&
         renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) == 0;
    if (!ok) {
        ErrorText text(errno);
        SPOOL_LOG(LOG_ERROR, "Compact spool failed.[file=%s, error=%s]", path.c_str(), text.Get());
        if (fd) {
            fd.Reset();
            (void)unlinkat(dirFd, temporary.c_str(), 0);
        }
        return false;
    }
    file = std::make_shared<File>(fd.Release());
    index.swap(moved);
    fileBytes = offset;
    if (syncNow) {
        (void)fsync(dirFd);
    } else {
        unsynced = true;
        renamed = true;
        owner->NoteWritten();
    }
    return true;
}

void QueueSpool::CompactIfWorthIt()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!file) {
        return;
    }
    const uint64_t doneBytes = fileBytes - pendingBytes;
    const uint64_t worthIt = std::min(SPOOL_COMPACT_MIN_BYTES, budget / 4);
    if (pendingCount == 0 ? doneBytes >= TRUNCATE_EMPTY_MIN_BYTES : doneBytes >= worthIt && doneBytes > pendingBytes) {
        (void)CompactLocked(false);  // the sync that follows takes the file and the directory
    }
}

void QueueSpool::Sync()
{
    std::shared_ptr<File> held;
    bool syncDirectory = false;
    int directory = -1;
    {
        std::lock_guard<std::mutex> lock(mutex);
        held = file;
        unsynced = false;  // what is written from now on waits for the next sync
        syncDirectory = renamed;
        renamed = false;
        directory = dirFd;
    }
    if (held && (fdatasync(held->fd) != 0 || (syncDirectory && fsync(directory) != 0))) {
        ErrorText text(errno);
        SPOOL_LOG(LOG_ERROR, "Sync spool failed.[file=%s, error=%s]", path.c_str(), text.Get());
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
    return fileBytes;
}

Spool::~Spool()
{
    Close();
}

bool Spool::OpenDirectory(const std::string& dir)
{
    const char* refusal = nullptr;
    int error = 0;
    if (mkdir(dir.c_str(), SPOOL_DIR_MODE) != 0 && errno != EEXIST) {
        error = errno;
    } else {
        directory.Reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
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

bool Spool::Open(QueueSpool& events, QueueSpool& syslog, SpoolLoad& eventLoad, SpoolLoad& syslogLoad)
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
    bool eventsOpen = events.Open(this, directory.Get(), dirPath, EVENT_SPOOL_FILE, maxBytes / 2, eventLoad);
    bool syslogOpen = syslog.Open(this, directory.Get(), dirPath, SYSLOG_SPOOL_FILE, maxBytes / 2, syslogLoad);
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
    // A compaction first, so that the sync after it (outside the file's
    // lock, as pushes go on) covers the new file and its directory entry.
    for (QueueSpool* f : files) {
        if (f != nullptr) {
            f->CompactIfWorthIt();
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
