// Replacing a small file whole: readers that take no lock see the old bytes
// or the new ones, never a mix, and a writer that fails or is killed leaves
// the old file.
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
// Begin opens the path once, with the symbolic-link rule of safe_open.h
// (a missing file is a new one), and takes the writers' lock: only writers
// that use this unit are excluded, readers never wait. The opened file is
// the one read through Current() and replaced by Commit(); when the path
// names another file by the time of the rename, Commit refuses.
//
// Commit puts the text into a new file in the target's directory: unnamed
// (O_TMPFILE) or, where the file system has none, named
// ".<name>" ATOMIC_TEMP_INFIX "<6 letters or digits>"; created 0600, written,
// synced, given the old file's owner (where allowed) and permission bits (a
// new file: 0666 less the umask), named, renamed over the target, and the
// directory synced. Where the directory takes no new file, or the target has
// more than one hard link (a new file would take this name from the
// others), the target is rewritten in place instead (it keeps its inode; a
// reader may see it half done). A named temporary left by a killed writer is
// removed by the next Begin.
//
// Errors: Begin and Commit return false after logging the failure once at
// error level; the caller adds its own line naming what failed. Not
// thread-safe: one object per write, on one thread.
#ifndef ZEDO_UTILS_FILE_ATOMIC_REPLACE_H
#define ZEDO_UTILS_FILE_ATOMIC_REPLACE_H

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "utils/file/posix_io.h"
#include "utils/file/safe_open.h"

// A named temporary is "." + the file's name + this infix + 6 letters or digits.
constexpr char ATOMIC_TEMP_INFIX[] = ".tmp.";
constexpr size_t ATOMIC_TEMP_SUFFIX_LENGTH = 6;

class AtomicReplace {
public:
    // noun names the kind of file in log texts ("rewrite <noun> in place").
    explicit AtomicReplace(const char* noun);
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

    bool OpenAndLock(const std::string& path);
    void RemoveStaleTemporaries();
    Swap SwapInNewFile();
    bool RewriteInPlace();
    bool StillTheTarget();
    void SyncDirectory();

    const char* noun;
    std::string path;
    SafeOpenResult target;
    UniqueFd lock;
    std::string text;
    bool begun = false;
};

// A new, empty temporary file for a write of target, opened write-only and
// close-on-exec with mode 0600: unnamed in target's directory (tempPath
// empty), or named beside it (tempPath set). -1 with errno on failure.
int CreateReplacementTemp(const std::string& target, bool unnamed, std::string& tempPath);

#endif
