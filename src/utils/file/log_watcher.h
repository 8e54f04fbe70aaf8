// Follows one text log file by path: each ReadNewLines returns the lines
// appended since the previous call, across truncation and rotation.
//
// Between two calls the follower tells apart:
//  - growth: read on from the saved position;
//  - truncation in place (same file, smaller, same first 128 bytes): carry on
//    from the new end ("Log is truncated.");
//  - rotation: another file now stands at the path (device or inode changed,
//    even if it has already grown past the saved position, and also while no
//    position is held), or the file shrank without its head, or its head
//    changed: the unread rest is read, then the new file is followed from its
//    beginning. The followed file stays open between calls, so when another
//    file took its place the rest comes from that descriptor, even if the
//    rotated copy was renamed again, replaced or removed meanwhile. Where no
//    open descriptor covers the rest (a copy-and-truncate rotation, or a
//    resumed place), it is read from a rotated copy found by name
//    (rotated_copies.h: <path>.N, <path>-YYYYMMDD, <path>.YYYYMMDD, each
//    plain or .gz, decompressed in memory as a stream), recognised by its
//    identity and first bytes. When the follower fell behind by more than
//    one rotation, the copies rotated after the followed one, which it
//    never saw, are read in full next, oldest first, before the new file.
//    After ResetOffset a replaced file is followed from its beginning; there
//    is no known unread rest to look for.
// A call looks the path up at most twice. While a position is held it
// first stats the path, only to learn whether anything changed: when the
// same file stands there with the size and modification time already seen,
// the call ends without opening anything (a quiet log costs one stat per
// call), and a failed stat is reported as such. Otherwise the path is
// opened, and every decision of the call (replaced, cut, rotated, grown)
// rests on the fstat of that descriptor, the one then read; the stat before
// it decides nothing more.
//
// Lines: a last line without its line feed is held back until the line feed
// arrives (a rotated copy, which grows no more, gives it as it stands). A
// line longer than LINE_PIECE_SIZE bytes is delivered in pieces of that
// many bytes, the last piece holding the rest. Lines keep every byte but the
// line feed, zero bytes included.
//
// Bounded cost: one call hands on at most BATCH_MAX_LINES lines and at most
// BATCH_MAX_BYTES bytes of line text; the rest comes with the following calls
// (HasMoreLines tells that more is already waiting: also when a rotation's
// rest was just handed on and the new file already holds a line), with
// nothing lost or repeated. A rotated copy whose unread rest does not fit in
// one batch stays open between calls until it is drained; a compressed copy
// is inflated at most INFLATE_MAX_PER_CALL bytes per call. Nothing is
// written to disk.
//
// Paths are opened non-blocking and close-on-exec and read only when fstat
// says regular file: a FIFO, socket, device or directory put in the place of
// the log or of its rotated copy is logged and never blocks a call. A
// symbolic link on the way is followed only under the protected-symlinks
// rule (safe_open.h), whatever the kernel's setting: one planted in a
// sticky, world-writable directory by a user who owns neither the directory
// nor this process is refused ("Refused to follow log file.", once per
// path until it opens again), at SetPath and at every later open.
//
// Keeping the place (only when the caller asks for it): GetPosition gives
// the place after the lines handed on, ResumeFrom takes up such a place
// after a stop (see there for each case); follow_state.h keeps it in a file.
// Without a saved place nothing of the above changes.
//
// No lock: one object is used by one thread at a time; separate objects may
// run on separate threads.
#ifndef ZEDO_UTILS_FILE_LOG_WATCHER_H
#define ZEDO_UTILS_FILE_LOG_WATCHER_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/logsource/line_splitter.h"
#include "utils/logsource/rotated_copies.h"
#include "utils/safeio/posix_io.h"

constexpr size_t HEAD_SIZE = 128;
constexpr size_t LINE_BUFFER_SIZE = 4096;
// A longer line is handed on in pieces of this many bytes, counted from its
// start.
constexpr size_t LINE_PIECE_SIZE = LINE_BUFFER_SIZE - 1;
// How far back from a resumed offset the start of its line is looked for.
constexpr int64_t LINE_START_SEARCH_MAX = 1024 * 1024;
constexpr const char* ROTATED_SUFFIX = ".1";
constexpr const char* ROTATED_GZ_SUFFIX = ".1.gz";
// The most rotated copies of each naming scheme looked at when the followed
// file is searched by name (the newest ones).
constexpr size_t ROTATED_SEARCH_MAX = 32;
// The most one ReadNewLines hands on.
constexpr size_t BATCH_MAX_LINES = 16384;
constexpr size_t BATCH_MAX_BYTES = 4 * 1024 * 1024;
// Reads go through a block of at most this size, split into lines in memory.
constexpr size_t READ_BLOCK_SIZE = 256 * 1024;
// The most a call decompresses from a rotated .gz copy (to skip what was read
// before the rotation, and to fill its batch).
constexpr uint64_t INFLATE_MAX_PER_CALL = 64ULL * 1024 * 1024;

// Where a follower stands, so that it can keep its place across a stop.
struct FollowPosition {
    std::string path;     // the followed path, resolved
    uint64_t device = 0;  // the file at the path: its identity
    uint64_t inode = 0;
    int64_t offset = 0;      // after the last whole line handed on (0 while rotating)
    std::string head;        // the first bytes (up to HEAD_SIZE) of the file being read
    int64_t modified = -1;   // its modification time, ns (-1: unknown)
    // While the rest of a rotated copy is being read: that copy's identity and
    // the offset reached in it (in the decompressed text of a .gz copy); the
    // file at the path comes next, from its beginning. head is the copy's.
    bool rotating = false;
    uint64_t rotatedDevice = 0;
    uint64_t rotatedInode = 0;
    int64_t rotatedOffset = 0;
};

class LogWatcher {
public:
    LogWatcher();
    ~LogWatcher();
    LogWatcher(const LogWatcher&) = delete;
    LogWatcher& operator=(const LogWatcher&) = delete;

    // Resolves path (realpath) and, for an existing regular file, takes its
    // end as the position. On failure the previous path stays.
    void SetPath(const std::string& path);
    // Drops the position: the next read starts at the file's end.
    void ResetOffset();
    // True when no 128-byte head is held or the file no longer begins with it.
    bool HasHeadChanged();
    // Appends the new lines (without line feeds) to lines, which it does not
    // clear. False when no path is set or the file cannot be examined.
    bool ReadNewLines(std::vector<std::string>& lines);
    // The same, handing each line to sink instead (the text lives only
    // until Add returns), so that a caller can pass lines on without a
    // string each. A sink that says it has room (LineSink::Room) gets whole
    // lines as runs of text, line feeds included. A sink that says it is
    // full ends the batch early; the rest comes with the next call
    // (HasMoreLines).
    bool ReadNewLines(LineSink& sink);
    // Reads on from the file held open although its path no longer names
    // it (deleted, or renamed away with nothing in its place): the rest of
    // a log that is gone, up to its last whole line, in batches as
    // ReadNewLines. False when no file is held (nothing is then read).
    bool ReadHeldRest(LineSink& sink);
    // True when the last ReadNewLines stopped at its batch bound with more
    // already waiting, or finished a rotation's rest while the new file
    // already holds a line: call again without pausing.
    bool HasMoreLines() const { return moreWaiting; }

    // The place after the lines the last ReadNewLines returned (never ahead
    // of them: a partial last line is not passed). False while no path or
    // no position is held.
    bool GetPosition(FollowPosition& out) const;
    // Takes up a saved place instead of SetPath (the caller checks that it
    // is the place of the path it wants), comparing it with what is on disk
    // now and logging at info level which case it took:
    //  - the same file (identity and head agree), at least as long as the
    //    offset: on from the offset ("Log resumes at the saved offset.");
    //  - the same file (identity), shorter than the offset: from its
    //    beginning ("Log was cut while stopped, resume from its beginning.");
    //  - another file at the path (or the same inode with another head):
    //    the rest of the saved file from the rotated copy that holds it (a
    //    plain copy by identity and head, a compressed one by its
    //    decompressed head), then in full the copies rotated after it, then
    //    the new file from its beginning ("Log was rotated while stopped,
    //    resume from the rotated copy.");
    //  - the saved file found nowhere: the new file from its beginning
    //    ("Log was rotated while stopped, resume from the beginning of the
    //    new file.") and an error ("Rest of the rotated log is lost.") with
    //    the path and the saved offset;
    //  - no file at the path: it is awaited ("Log is missing, resume when it
    //    appears."); when one appears it is read from its beginning, after
    //    the saved file's rest if a rotated copy holds it.
    // A saved offset is taken as a place to read from only where a line (or
    // a piece of a long one: a multiple of LINE_PIECE_SIZE bytes after its
    // line's start) begins. One inside a line (the file was rewritten while
    // stopped, or the place was taken where a last line was unfinished) is
    // never read as a line start: the rest of that line, up to its line
    // feed, is skipped when the first read from the offset sees it, and an
    // error says so with the bytes skipped ("Saved offset is inside a line,
    // resume at the next line start."); a place given while skipping is
    // again inside that line. The line's start is looked for at most
    // LINE_START_SEARCH_MAX bytes back (in a compressed copy, among the
    // bytes inflated to reach the offset): farther back, the line was read
    // in pieces and the offset is taken as one.
    void ResumeFrom(const FollowPosition& saved);

private:
    struct LineBatch;
    struct RotatedCopy;
    struct PendingCopy;

    void ResolvePath(const std::string& newPath);
    void Resume(const FollowPosition& saved);
    // Looks for the file the position belongs to among its rotated copies
    // (one directory listing) and opens it, the copies rotated after it
    // queued behind. cutInPlace: the file was cut where it stands, so its
    // content can only be in a copy, recognised by its head alone.
    std::unique_ptr<RotatedCopy> FindInRotation(bool cutInPlace, const struct stat& newFile);
    std::unique_ptr<RotatedCopy> OpenIfFollowedFile(const RotatedSlot& slot, bool cutInPlace);
    void QueueNewerCopies(const std::vector<RotatedSlot>& slots, size_t found, RotatedCopy& copy,
                          const struct stat& newFile);
    bool OpenWholeCopy(const RotatedSlot& slot, PendingCopy& out);
    bool FollowOnce(LineSink& sink);
    void CaptureHead(int fd);
    bool HeadMatches(const std::string& filePath);
    bool DescriptorHeadMatches(int fd);
    bool DescriptorBeginsWithHead(int fd);
    void ReadLiveLines(int fd, uint64_t sizeHint, LineBatch& batch);
    // Before the first read from a resumed offset: a place inside a line
    // makes reading skip to the next line start.
    void CheckResumedOffset(bool startsLineOrPiece);
    // Runs a pending skip to the next line start; false while it is not
    // done (stop tells why).
    bool SkipToLineStart(LineSplitter& reader, ByteSource& source, bool finalRest, const std::string& filePath,
                         LineSplitter::Stop& stop);
    void ForgetResumedOffset();
    bool BeginsWithALine(int fd);
    // Takes newFd, the file now at the path. restInHeldFile: the followed
    // file was replaced and its rest is read from the descriptor held open.
    void BeginRotation(const struct stat& newFile, int newFd, bool restInHeldFile, LineBatch& batch);
    std::unique_ptr<RotatedCopy> OpenPlainCopy(const std::string& copyPath, bool byHead);
    std::unique_ptr<RotatedCopy> OpenCompressedCopy(const std::string& gzPath);
    void DrainRotatedCopy(LineBatch& batch);
    LineSplitter::Stop ReadRotatedRest(LineBatch& batch);
    void TakeNextRotatedCopy();
    void FinishRotation();
    void DropRotatedCopy();
    void HoldIdentity(dev_t device, ino_t inode);
    // SafeOpenRegularForRead, logging a refused symbolic link.
    int OpenForFollow(const std::string& filePath, struct stat* info = nullptr);
    void LogOpenFailure(const std::string& filePath) const;
    bool SameIdentity(const struct stat& st) const;
    void ForgetHead();

    std::string path;
    int64_t offset;
    char head[HEAD_SIZE + 1];
    bool headValid;
    // Bytes of head captured so far (up to HEAD_SIZE); a shorter capture
    // still identifies the rotated copy of a short log.
    size_t headLength;
    // The file the position belongs to.
    bool identityValid;
    dev_t device;
    ino_t inode;
    // Modification time (ns) of the followed file when last examined: a file
    // cut and written again to the very size of the position shows only here.
    int64_t seenModified;
    // The followed file, held open between calls (as tail -F does), so that
    // a rotation's unread rest is read from it whatever became of its name;
    // -1 while none is held.
    UniqueFd live;
    // The block through which the followed file is read, kept between calls.
    std::unique_ptr<LineSplitter> liveReader;
    // The last path whose symbolic link was refused (logged once).
    std::string refusedPath;
    // A rotation whose rotated copy is still being read.
    std::unique_ptr<RotatedCopy> rotatedCopy;
    bool moreWaiting;
    // offset comes from a saved place and is not yet known to start a line.
    bool resumedOffset;
    // The rest of a line is being skipped: reading goes on at the next line
    // start. skipFrom is where the skip began, skipped what it dropped.
    bool skippingToLineStart;
    int64_t skipFrom;
    uint64_t skipped;
};

#endif
