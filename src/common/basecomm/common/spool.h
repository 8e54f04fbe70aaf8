// The spool: an opt-in copy on disk of what the two send queues hold, so
// that a stop, a crash or a restart loses nothing that was accepted.
//
// The host turns it on with the agent setting "spooldir" (a directory);
// "spoolmaxbytes" caps the bytes on disk (default 64 MiB, half for each
// queue). Without "spooldir", or with it empty, there is no spool and the
// queues behave as they always did.
//
// Each queue has one append-only file in the directory, "event.spool" and
// "syslog.spool" (record format: spool_record.h). Every accepted push
// appends its item with one writev(2) before the push returns; what is
// published, refused for good or dropped by the overflow rule is marked
// done with a done record. "SpoolSyncThread" syncs the files at most once a
// second and only after something was written, and compacts a file once
// its done records outweigh what is pending (an empty file is cut to 0).
// A write that fails (a full disk) keeps the item in memory only and is
// logged once per run of failures; the first write that succeeds again
// ends the run with an info line that counts the items kept out of the file.
// At the cap, the push compacts (without waiting for the disk) and then
// drops the oldest items, a drop count at a time, until the new one fits.
//
// Safety: the directory must be owned by the effective user and writable by
// nobody else (it is made 0700 when missing); files are 0600, opened with
// O_NOFOLLOW and O_NONBLOCK and checked to be regular files of ours. A
// file that is not is moved aside to NAME.corrupt with an error log; a
// directory that fails is refused and the library runs without a spool.
// One process at a time holds a directory (a lock on "spool.lock").
//
// Thread-safety: a QueueSpool's calls take its own mutex; the owner of a
// queue calls Append and MarkDone under the queue's mutex (lock order:
// queue, then spool file). Open and Close come from the controlling thread.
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

#include "utils/safeio/posix_io.h"

namespace Common {
namespace BaseComm {

constexpr uint64_t SPOOL_MAX_BYTES_DEFAULT = 64ULL << 20;
// The smallest cap taken from the setting; a smaller value is raised to it.
constexpr uint64_t SPOOL_MAX_BYTES_MIN = 64ULL << 10;
// A file is compacted once its done bytes reach this (or a quarter of its
// budget, if less) and outweigh what is pending.
constexpr uint64_t SPOOL_COMPACT_MIN_BYTES = 256ULL << 10;
constexpr std::chrono::milliseconds SPOOL_SYNC_INTERVAL{1000};

class Spool;

// An item read back from a spool file.
struct SpooledItem {
    uint64_t seq = 0;
    uint32_t tag = 0;
    std::string payload;
};

// A record prepared outside the queue's lock: header bytes (the sequence
// number is filled in by Append) and the payload's checksum.
struct PreparedRecord {
    uint32_t payloadCrc = 0;
    uint32_t tag = 0;
};

// What a load found, for the counters and the log.
struct SpoolLoad {
    std::vector<SpooledItem> items;  // pending, in push order
    uint64_t corrupt = 0;
};

// One queue's file.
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
    // True when a record of this payload size fits under the budget now.
    bool Fits(size_t payloadLength);
    // Marks items done; with `record` false the marks are kept in memory
    // only (a compaction follows at once and drops the items).
    void MarkDone(const std::vector<uint64_t>& seqs, bool record = true);
    void MarkDone(uint64_t seq);
    // Rewrites the file with only the pending records (cuts it to 0 when
    // none is pending), without waiting for the disk: the sync thread syncs
    // the new file and the directory within a second. False (and an error
    // log) on failure.
    bool Compact();
    size_t PendingCount();
    uint64_t FileBytes();

private:
    friend class Spool;
    struct File;

    bool Open(Spool* owner, int dirFd, const std::string& dirPath, const char* name, uint64_t budget,
              SpoolLoad& load);
    void Close();
    void Sync();
    void CompactIfWorthIt();

    bool OpenFile(SpoolLoad& load);
    bool Load(int fd, SpoolLoad& load, const char*& refusal);
    bool MoveAside(const char* reason);
    bool CompactLocked(bool syncNow);
    void WriteDoneLocked(const std::vector<uint64_t>& seqs);
    void ReportWriteFailure(int error);
    void ReportWriteRecovery();
    void DropPartialWrite(ssize_t written);

    // An item record in the file. The index holds them in sequence order
    // (appends only add higher numbers); a done one stays until the front
    // or a compaction drops it, so a push allocates nothing for it.
    struct Location {
        uint64_t seq;
        uint64_t offset;
        uint64_t size;
        bool done;
    };
    Location* FindPending(uint64_t seq);

    std::mutex mutex;
    std::atomic<bool> open{false};
    Spool* owner = nullptr;
    std::shared_ptr<File> file;
    int dirFd = -1;
    std::string name;
    std::string path;
    uint64_t budget = 0;
    uint64_t nextSeq = 1;
    uint64_t fileBytes = 0;
    uint64_t pendingBytes = 0;
    std::deque<Location> index;
    size_t pendingCount = 0;
    bool writeFailing = false;
    uint64_t itemsNotWritten = 0;  // in the current run of failures
    bool unsynced = false;  // written since the last sync
    bool renamed = false;   // compacted since the last sync: the directory needs one too
};

// The directory, its two files and the sync thread.
class Spool {
public:
    Spool() = default;
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Reads the settings and opens the directory and both files, loading
    // what they hold. False when there is no spool (setting unset or empty,
    // or refused with an error log).
    bool Open(QueueSpool& events, QueueSpool& syslog, SpoolLoad& eventLoad, SpoolLoad& syslogLoad);
    bool IsOpen() const { return directory.IsOpen(); }
    // Stops the sync thread, syncs and closes both files.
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
