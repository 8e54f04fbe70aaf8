// The spool: an opt-in copy on disk of what the two send queues hold, so
// that a stop, a crash or a restart loses nothing that was accepted.
//
// The host turns it on with the agent setting "spooldir" (a directory);
// "spoolmaxbytes" caps the bytes on disk (default 64 MiB, half for each
// queue). Without "spooldir", or with it empty, there is no spool and the
// queues behave as they always did.
//
// Each queue's spool is a sequence of segment files in the directory,
// "event.NNNNNNNNNNNNNNNN.seg" and "syslog.NNNNNNNNNNNNNNNN.seg" (the
// segment number in 16 hex digits; format: spool_record.h). Every accepted
// push appends its item to the newest segment with one writev(2) before
// the push returns; a record never spans two segments, and a new segment
// starts once the newest holds a segment's size (budget / 8, at most
// SPOOL_SEGMENT_BYTES). What is published, refused for good or dropped is
// marked done with a done record in the newest segment; a segment whose
// items are all done is deleted whole. Nothing is ever rewritten.
//
// At the cap, the oldest segments go: the queue drops the items they still
// hold (counted and logged once), only as many as the new record needs
// room for. A record that could never fit is kept in memory only.
//
// What a crash keeps: every push is in the kernel's page cache before it
// returns, so a process crash (kill -9, an abort) loses nothing accepted.
// "SpoolSyncThread" syncs the files and the directory at most once a second
// and only after something was written, so a power loss or a kernel crash
// can lose what was written in the last second and bring back items that
// were done in it.
//
// A start reads the segments one at a time, newest first, and keeps the
// newest pending items up to the queue's capacity: memory holds one segment
// and the queue's items, whatever the files' size. Older pending items are
// dropped as a full queue would drop them. A spool file of the earlier
// single-file form ("event.spool", "syslog.spool") is converted to segments
// once, read in bounded pieces, and then deleted.
//
// A write that fails (a full disk) keeps the item in memory only and is
// logged once per run of failures; the first write that succeeds again
// ends the run with an info line that counts the items kept out of the file.
//
// Safety: the directory path is opened as the configuration writer opens
// its files (a symlink that the protected-symlinks rule refuses is
// refused); the directory must be owned by the effective user and writable
// by nobody else (it is made 0700 when missing); files are 0600, opened
// with O_NOFOLLOW and O_NONBLOCK and checked to be regular files of ours.
// A file that is not, or a segment that cannot be read, is moved aside to
// NAME.corrupt with an error log. One process at a time holds a directory
// (a lock on "spool.lock").
//
// Thread-safety: a QueueSpool's calls take its own mutex; the owner of a
// queue calls Append and MarkDone under the queue's mutex (lock order:
// queue, then spool file). The work done under that mutex is at most one
// append and the creation or deletion of one segment file, never a sync.
// Open and Close come from the controlling thread.
#ifndef ZEDO_COMMON_BASECOMM_COMMON_SPOOL_H
#define ZEDO_COMMON_BASECOMM_COMMON_SPOOL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/basecomm/common/spool_record.h"
#include "utils/safeio/posix_io.h"

struct iovec;

namespace Common {
namespace BaseComm {

constexpr uint64_t SPOOL_MAX_BYTES_DEFAULT = 64ULL << 20;
// The smallest cap taken from the setting; a smaller value is raised to it.
constexpr uint64_t SPOOL_MAX_BYTES_MIN = 64ULL << 10;
// A segment's size: an eighth of the queue's budget, within these bounds.
constexpr uint64_t SPOOL_SEGMENT_BYTES = 4ULL << 20;
constexpr uint64_t SPOOL_SEGMENT_BYTES_MIN = 4ULL << 10;
constexpr std::chrono::milliseconds SPOOL_SYNC_INTERVAL{1000};

class Spool;

// An item read back from a spool.
struct SpooledItem {
    uint64_t seq = 0;
    uint32_t tag = 0;
    std::string payload;
};

// A record prepared outside the queue's lock: the payload's checksum and
// the tag (the sequence number is filled in by Append).
struct PreparedRecord {
    uint32_t payloadCrc = 0;
    uint32_t tag = 0;
};

// What a load found, for the counters and the log.
struct SpoolLoad {
    std::vector<SpooledItem> items;  // pending, in push order
    uint64_t corrupt = 0;
    uint64_t overflowed = 0;         // pending, older than the queue could hold: dropped
};

// One queue's segments.
class QueueSpool {
public:
    QueueSpool() = default;
    ~QueueSpool();
    QueueSpool(const QueueSpool&) = delete;
    QueueSpool& operator=(const QueueSpool&) = delete;

    bool IsOpen() const { return open.load(std::memory_order_acquire); }

    // The seq given to the appended item, 0 when it was not written (the
    // spool is closed, over its budget, or the write failed).
    uint64_t Append(const PreparedRecord& prepared, const std::string& payload);
    // 0 when a record of this payload size fits under the budget now;
    // otherwise the pending items up to this seq must go for it to fit
    // (their segments are then deleted). 0 as well for a record that could
    // not fit even into an empty spool: nothing is dropped for it.
    uint64_t RoomUpTo(size_t payloadLength);
    // Marks items done: a segment left with none pending is deleted, the
    // others get a done record.
    void MarkDone(const std::vector<uint64_t>& seqs);
    void MarkDone(uint64_t seq);
    size_t PendingCount();
    // Bytes of the queue's segment files.
    uint64_t FileBytes();
    size_t SegmentCount();

private:
    friend class Spool;
    struct File;
    struct Segment {
        uint64_t number = 0;
        uint64_t bytes = 0;
        size_t live = 0;             // items not done
        uint64_t lastSeq = 0;        // no item of a later segment is at or below it
        std::shared_ptr<File> file;  // the newest segment's, or one written since the last sync
        bool dirty = false;          // written since the last sync
    };

    bool Open(Spool* owner, int dirFd, const std::string& dirPath, SpoolQueueKind kind, uint64_t budget,
              size_t maxItems, SpoolLoad& load);
    void Close();
    void Sync();

    bool ListSegments(std::vector<uint64_t>& numbers, bool& legacy);
    bool ConvertLegacy(const std::vector<uint64_t>& numbers, SpoolLoad& load);
    bool LoadSegments(const std::vector<uint64_t>& numbers, size_t maxItems, SpoolLoad& load);
    bool LoadSegment(uint64_t number, bool newest, size_t maxItems, SpoolLoad& load, uint64_t& ceiling,
                     std::vector<SpooledItem>& newestFirst, std::string& bytes);
    bool ReadSegment(const std::string& fileName, bool forAppend, UniqueFd& fd, std::string& bytes,
                     std::string& refusal);
    bool Renumber(SpoolLoad& load);
    bool RewriteSegment(Segment& segment, const std::vector<SpooledItem>& newestFirst, UniqueFd& fd);
    bool MoveAside(const std::string& fileName, const char* reason);
    std::string SegmentName(uint64_t number) const;
    std::string PathOf(const std::string& fileName) const { return dirPath + "/" + fileName; }
    bool StartSegment();
    bool AppendBytes(size_t at, const struct iovec* parts, int count, size_t size);
    bool SyncAllNow();
    void DeleteSegment(size_t at);
    size_t SegmentAt(uint64_t seq) const;
    void WriteDone(size_t at, const std::vector<uint64_t>& seqs);
    void ReportWriteFailure(int error);
    void ReportWriteRecovery();
    bool FitsLocked(size_t payloadLength) const;

    // A pending item: the index holds them in sequence order (appends only
    // add higher numbers); a done one stays until the front drops it, so a
    // push allocates nothing for it.
    struct Location {
        uint64_t seq;
        bool done;
    };
    Location* FindPending(uint64_t seq);

    std::mutex mutex;
    std::atomic<bool> open{false};
    Spool* owner = nullptr;
    int dirFd = -1;
    SpoolQueueKind kind = SPOOL_QUEUE_EVENT;
    std::string prefix;  // "event" or "syslog"
    std::string dirPath;
    uint64_t budget = 0;
    uint64_t segmentBytes = SPOOL_SEGMENT_BYTES;
    uint64_t nextSeq = 1;
    uint64_t nextSegment = 1;
    uint64_t totalBytes = 0;
    std::deque<Segment> segments;  // oldest first; the back one takes appends
    std::deque<Location> index;
    size_t pendingCount = 0;
    bool writeFailing = false;
    uint64_t itemsNotWritten = 0;  // in the current run of failures
    bool directoryChanged = false; // a segment made or deleted since the last sync
};

// The directory, its segments and the sync thread.
class Spool {
public:
    Spool() = default;
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Reads the settings and opens the directory and both queues' segments,
    // loading at most maxItems pending items per queue. False when there is
    // no spool (setting unset or empty, or refused with an error log).
    bool Open(QueueSpool& events, QueueSpool& syslog, size_t maxItems, SpoolLoad& eventLoad, SpoolLoad& syslogLoad);
    bool IsOpen() const { return directory.IsOpen(); }
    // Stops the sync thread, syncs and closes both queues' files.
    void Close();

    // Called after every write: the sync thread syncs within a second.
    void NoteWritten();
    // One pass of "SpoolSyncThread".
    int SyncPass();

private:
    bool OpenDirectory(const std::string& dir);
    bool TakeLock();

    UniqueFd directory;
    UniqueFd lock;  // held with flock while the spool is open
    std::string dirPath;
    QueueSpool* files[2] = {nullptr, nullptr};
    uint64_t syncThread = 0;
    std::mutex syncMutex;
    std::condition_variable syncWake;
    std::atomic<bool> dirty{false};
    bool closing = false;
    std::chrono::steady_clock::time_point lastSync{};
};

int SpoolSyncThreadProc(void* context);

}  // namespace BaseComm
}  // namespace Common

#endif
