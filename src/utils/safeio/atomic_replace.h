// Replacing a small file whole. On the usual path (a new file renamed over
// the target) readers that take no lock see the old bytes or the new ones,
// never a mix, and a writer that fails or is killed leaves the old file. On
// the in-place path (below: the directory takes no new file, or the target
// has more than one hard link) neither holds: see there what a reader may see.
//
//   AtomicReplace replace("config");        // the noun its log lines use
//   if (!replace.Begin(path)) {              // opened and locked, or logged
//       return false;
//   }
//   int fd = replace.Current();              // the file as it is (open
//                                            // read-write), -1 when new
//   ... read fd, build the new text ...
//   if (!replace.Write(text.data(), text.size()) || !replace.Commit()) {
//       return false;                        // logged; the old file stays
//   }
//   // Destroyed without Commit: nothing changes, the lock is released.
//
// Begin opens the path with the symbolic-link rule of safe_open.h (a
// missing file is a new one) and takes the writers' lock: flock on a lock
// file "." + name + ATOMIC_LOCK_SUFFIX beside the target, made 0600 with the
// target's owner (read-write for its group or others only where they may
// write the target), removed when the write ends. Readers, and users who may
// only read, can neither take nor hold it; a lock file that gives more, or
// that belongs to a user who may not write the target (planted in a shared
// directory), is refused and left in place: Begin fails naming it, its
// owner and why, until someone removes it. Begin waits ATOMIC_LOCK_WAIT_MS
// at most in all, however many holders or lock files come and go meanwhile,
// then fails naming the path. Where the directory takes no new file, the
// target itself is locked. Under the lock the path is opened again, and
// that file is the one read through Current() and replaced by Commit();
// when the path names another file by the time of the rename, Commit
// refuses.
//
// Commit puts the text into a new file in the target's directory: unnamed
// (O_TMPFILE) or, where the file system has none, named
// ".<name>" ATOMIC_TEMP_INFIX "<6 letters or digits>"; created 0600, written,
// synced, given the old file's owner (where allowed) and permission bits (a
// new file: the mode given to the constructor, by default 0666 less the
// umask), named, renamed over the target, and the directory synced.
//
// In place: where the directory takes no new file, or the target has more
// than one hard link (a new file would take this name from the others), the
// target is rewritten through its own descriptor instead (it keeps its
// inode): room reserved, the new text written from offset 0, the file cut to
// its length, synced. A reader that takes no lock may meanwhile see the new
// text's start over the old text's rest, the new text followed by the old
// tail (before the cut), and, where the file system cannot reserve room, the
// old text followed by the new text's tail; a writer killed or failing in the
// middle may leave any of these. Writers are still excluded by the lock. A
// reader that must never see a mix checks what it reads (a checksum) or keeps
// such files where the directory takes new files.
//
// A named temporary left by a killed writer is removed by the next Begin.
//
// Errors: Begin and Commit return false after logging the failure once at
// error level ("open file failed.", "open file refused.[filePath=%s]
// [reason=%s]", "lock file refused.[filePath=%s][lockPath=%s][owner=%s]
// [mode=%04o][reason=%s]" with the owner as "<uid> (<user name>)" or the
// uid alone, "wait for write lock timed out.[filePath=%s][lockPath=%s]",
// "write file failed.", "rename file failed.", each with the paths); the
// caller adds its own line naming what failed. The file keeps its old bytes
// after any failure, except a write error in the middle of an in-place
// rewrite (room for the new text is reserved before it starts, so a full
// disk stops it before the first byte where the file system can). Not
// thread-safe: one object per write, on one thread; writers in other threads
// and processes are excluded by the lock.
#ifndef ZEDO_UTILS_SAFEIO_ATOMIC_REPLACE_H
#define ZEDO_UTILS_SAFEIO_ATOMIC_REPLACE_H

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "utils/safeio/posix_io.h"
#include "utils/safeio/safe_open.h"

// A named temporary is "." + the file's name + this infix + 6 letters or digits.
constexpr char ATOMIC_TEMP_INFIX[] = ".tmp.";
constexpr size_t ATOMIC_TEMP_SUFFIX_LENGTH = 6;
// The writers' lock file is "." + the file's name + this suffix.
constexpr char ATOMIC_LOCK_SUFFIX[] = ".lock";
// How long Begin waits for the writers' lock, in all, before it gives up.
constexpr int ATOMIC_LOCK_WAIT_MS = 5000;
// The default mode of a new file: 0666 less the process's umask.
constexpr mode_t ATOMIC_MODE_FROM_UMASK = static_cast<mode_t>(-1);

class AtomicReplace {
public:
    // noun names the kind of file in log texts ("rewrite <noun> in place").
    // A new file (none at the path yet) takes newFileMode, or by default
    // 0666 less the umask.
    explicit AtomicReplace(const char* noun, mode_t newFileMode = ATOMIC_MODE_FROM_UMASK);
    ~AtomicReplace();
    AtomicReplace(const AtomicReplace&) = delete;
    AtomicReplace& operator=(const AtomicReplace&) = delete;

    bool Begin(const std::string& path);
    // The existing file, open read-write at offset 0, or -1 for a new one.
    int Current() const { return target.file.Get(); }
    // fstat of Current() (zeroed for a new file).
    const struct stat& CurrentInfo() const { return target.info; }
    // The path of the file that is replaced (after symbolic links).
    const std::string& TargetPath() const { return target.resolvedPath; }
    // Why Begin was refused (EACCES), NONE otherwise.
    SafeOpenRefusal Refusal() const { return target.refusal; }
    // Appends to the new text, which is kept in memory (and wiped when done).
    bool Write(const void* data, size_t size);
    bool Commit();
    // Gives up: the file stays as it is, the lock is released.
    void Abort();

private:
    enum class Swap { REPLACED, NO_NEW_FILE, FAILED };
    enum class LockResult { HELD, NONE, TIMED_OUT, REFUSED };

    bool OpenAndLock(const std::string& path);
    LockResult TakeLock(SafeOpenResult& opened, std::chrono::steady_clock::time_point deadline);
    void RefuseLockFile(const SafeOpenResult& opened, const std::string& lockPath, const struct stat& info,
                        const char* reason);
    LockResult LockTarget(SafeOpenResult& opened, std::chrono::steady_clock::time_point deadline);
    void ReleaseLock(int directory);
    void RemoveStaleTemporaries();
    Swap SwapInNewFile();
    bool RewriteInPlace();
    bool StillTheTarget();
    void SyncDirectory();

    const char* noun;
    const mode_t newFileMode;
    std::string path;
    SafeOpenResult target;
    UniqueFd lock;
    std::string lockName;  // empty while the lock is on the target itself
    std::string text;
    bool begun = false;
};

// A new, empty temporary file for a write of target, opened write-only and
// close-on-exec with mode 0600: unnamed in target's directory (tempPath
// empty), or named beside it (tempPath set). -1 with errno on failure.
int CreateReplacementTemp(const std::string& target, bool unnamed, std::string& tempPath);

// For tests only: every sync a commit makes (of the new file, of the file
// rewritten in place, of the directory after the rename) calls sync, which
// must do the fsync itself; nullptr (the default) calls fsync.
using AtomicReplaceSyncFunction = int (*)(int fd);
void SetAtomicReplaceSyncForTest(AtomicReplaceSyncFunction sync);

#endif
