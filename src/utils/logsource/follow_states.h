// One state file for the places of many followed logs, kept across a stop.
//
// Format: text, a first line
//   zedo-follow-states 1 CRC COUNT
// where 1 is the version, CRC the CRC-32 (zlib) of every byte after that
// line, as 8 lower-case hex digits, and COUNT the number of lines that
// follow, one per log:
//   path=HEX dev=N ino=N off=N head=HEX mtime=N rot=0|1 rdev=N rino=N roff=N
// with the fields, order and encodings of the one-log state file
// (follow_state.h): HEX bytes as lower-case hex, N decimal numbers, each
// written in one way only (no leading zero, no "-0"). Each line ends in a
// line feed; no path appears twice. At most FOLLOW_STATES_MAX_SIZE bytes.
//
// LoadFollowStates follows the one-log loader's rules: the path is opened once,
// non-blocking, under the protected-symlinks rule, and only a regular file
// owned by this process's user is taken. No file, or an empty one, is no places
// (ABSENT). A file that cannot be taken is logged once at error level ("Follow
// state refused, moved aside."), renamed to <path>.corrupt (or the next free
// <path>.corrupt.N: a copy moved aside before is kept, move_aside.h), and
// REFUSED returned with no places: the caller runs on without them.
//
// FollowStatesFile writes the file, many times over one run, by atomic
// replacement: a reader or a crash sees the old file or the new one whole.
// Open does the one-time work: it takes the writers' lock for the object's
// lifetime, checks the directory and removes a temporary left by a killed
// writer. Each Save is then a temporary written, synced, renamed over the
// file and the directory synced; no listing, no lock taken again.
//
// Load before Open: Open takes only a regular file or none at the path,
// and the loader moves anything else aside. Nothing here throws.
#ifndef ZEDO_UTILS_LOGSOURCE_FOLLOW_STATES_H
#define ZEDO_UTILS_LOGSOURCE_FOLLOW_STATES_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/file/log_watcher.h"
#include "utils/logsource/follow_state.h"
#include "utils/safeio/posix_io.h"

constexpr int FOLLOW_STATES_VERSION = 1;
constexpr const char* FOLLOW_STATES_MAGIC = "zedo-follow-states";
// The bound of a file that is read whole into memory. An entry takes about
// 470 bytes for a 60-byte path and at most about 8.5 KiB for a path of
// PATH_MAX: 256 MiB holds 100,000 logs with paths up to 1 KiB, or 30,000
// with the longest paths the system allows, far beyond what one follower
// keeps open. The file is the agent's own, in a directory nobody else may
// write; the bound keeps a damaged one from taking memory without end.
constexpr size_t FOLLOW_STATES_MAX_SIZE = size_t{256} << 20;
// A named temporary is "." + the file's name + this suffix, in its directory.
constexpr const char* FOLLOW_STATES_TEMP_SUFFIX = ".tmp";

// The file's text for these places, in their order. Places that the parser
// would refuse (see FollowStateStorable) are written as they are.
std::string FormatFollowStates(const std::vector<FollowPosition>& places);
// Parses a file's text into out (cleared first); false with a short reason
// (and out empty) when it cannot be taken.
bool ParseFollowStates(const std::string& text, std::vector<FollowPosition>& out, std::string& reason);
// Why a place cannot be kept in the file (a path that is not absolute or
// holds a NUL byte, a negative offset, a head longer than HEAD_SIZE), or
// nullptr when it can.
const char* FollowStateStorable(const FollowPosition& place);

// out receives the places on LOADED and is empty otherwise.
FollowStateLoad LoadFollowStates(const std::string& statePath, std::vector<FollowPosition>& out);

// The writer of one state file; one object per file, used on one thread.
class FollowStatesFile {
public:
    // unnamedTemporary false: every save goes through the named temporary,
    // as where the file system has no unnamed files.
    explicit FollowStatesFile(bool unnamedTemporary = true);
    // Releases the lock and removes the lock file; the state file stays.
    ~FollowStatesFile();
    FollowStatesFile(const FollowStatesFile&) = delete;
    FollowStatesFile& operator=(const FollowStatesFile&) = delete;

    // Opens the file's directory (the path is walked under the
    // protected-symlinks rule; a link at the end is followed and the file
    // it names is the one replaced). The directory must be owned by root or
    // by this process's user, writable by neither its group nor others, and
    // writable by this process. Takes flock on the lock file
    // "." + name + ATOMIC_LOCK_SUFFIX beside the file, which the one-log
    // writer (AtomicReplace) uses too, and holds it until destruction: a
    // second writer of the file, in this process or another, fails here,
    // without waiting, naming the lock file. Removes the named temporary
    // of a killed writer (logged at info level). False with a one-line
    // error ("<path>: why"), nothing logged. Opening again releases the
    // file held before.
    bool Open(const std::string& statePath, std::string& error);

    // Replaces the file with these places. A place FollowStateStorable
    // refuses, or a second place of one path, is left out (logged at error
    // level once until a save leaves none out); the rest are saved. The
    // file is 0600, or, where it was readable by its group or others at
    // Open, stays readable by them. False when the places were not saved
    // (not open, too large, a system call failed): the old file stays,
    // except when only the final sync of the directory failed (the new file
    // is in place but may not outlive a crash). The first failure of a run
    // of failures is logged at error level ("Save follow states failed."
    // with the step and the error), the next success at info level ("Save
    // follow states works again." with the count of failed saves).
    bool Save(const std::vector<FollowPosition>& places);

    // The file that is replaced (after links), or the path a failed Open
    // was given; empty before Open.
    const std::string& Path() const { return shownPath; }

private:
    enum class TempResult { WRITTEN, UNSUPPORTED, FAILED };

    bool TakeLock(std::string& error);
    void ReleaseLock();
    void RemoveStaleTemporary();
    bool ReplaceWith(const std::string& content, const char*& step);
    TempResult WriteTemporary(const std::string& content, bool unnamed, const char*& step);
    bool LinkUnnamed(int fd);
    bool FilterStorable(const std::vector<FollowPosition>& places, std::vector<FollowPosition>& kept);
    void ReportFailure(const char* step, const char* why);
    void ReportRecovery();

    bool unnamedTemporary;
    UniqueFd directory;  // read-only, for the *at calls and its fsync
    UniqueFd lock;
    std::string name;       // the file's name in directory
    std::string tempName;   // "." + name + FOLLOW_STATES_TEMP_SUFFIX
    std::string lockName;   // "." + name + ATOMIC_LOCK_SUFFIX
    std::string shownPath;  // the file, for error texts
    mode_t mode = 0600;
    std::string text;  // the last save's text, kept to reuse its memory
    bool failing = false;
    uint64_t failedSaves = 0;
    bool leavingOut = false;
};

#endif
