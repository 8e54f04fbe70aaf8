// Opening a path that other users may have planted links in.
//
// The path is walked one component at a time on descriptors, each one
// looked at with fstatat (no following) and then opened with O_NOFOLLOW, so
// what is checked is what is opened. A symbolic link met on the way, in a
// directory part or at the end, is followed only where the kernel's
// protected-symlinks rule would follow it: never when it lies in a sticky,
// world-writable directory and is owned by neither that directory's owner
// nor the caller's effective user, whatever the kernel's own setting. At
// most SAFE_OPEN_MAX_LINKS links are followed.
//
// The last component must be a regular file. It is opened non-blocking,
// close-on-exec and without taking a terminal (a FIFO, device or socket is
// refused before it is opened), and fstat on the new descriptor must show
// the device and inode that fstatat saw. A component replaced between the
// look and the open (a writer renaming a new file over it) is looked at
// again; one that changes more than SAFE_OPEN_MAX_CHANGES times is refused.
//
// Failures return false (or -1) with errno set, and log nothing:
//   EACCES   refused: a link the rule forbids (refusal UNSAFE_LINK), or a
//            path that changed between the checks (refusal PATH_CHANGED);
//            also the kernel's own permission refusal (refusal NONE)
//   EISDIR   a directory at the end; EINVAL any other kind that is not a
//            regular file (as OpenRegularForRead reports them)
//   ENOENT, ENOTDIR, ELOOP and the rest as open(2) gives them.
// No state, no locks; thread-safe.
#ifndef ZEDO_UTILS_SAFEIO_SAFE_OPEN_H
#define ZEDO_UTILS_SAFEIO_SAFE_OPEN_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "utils/safeio/posix_io.h"

constexpr int SAFE_OPEN_MAX_LINKS = 40;
constexpr int SAFE_OPEN_MAX_CHANGES = 8;

enum class SafeOpenRefusal { NONE, UNSAFE_LINK, PATH_CHANGED };

struct SafeOpenResult {
    UniqueFd file;             // the regular file; closed when the name is missing (allowMissing)
    UniqueFd directory;        // O_PATH descriptor of the directory that holds name
    std::string name;          // the last component, after every link
    std::string resolvedPath;  // that file's path as text (the caller's path when no link was met)
    struct stat info {};       // fstat of file (zeroed when the name is missing)
    SafeOpenRefusal refusal = SafeOpenRefusal::NONE;
};

// Opens path with accessMode (O_RDONLY or O_RDWR). With allowMissing, a
// missing last component (also behind a link) is success with file closed,
// and directory and name say where a new file would go.
bool SafeOpen(const std::string& path, int accessMode, bool allowMissing, SafeOpenResult& result);

// SafeOpen read-only: the descriptor, or -1 with errno (refusal, when set,
// says why an EACCES was a refusal). info receives the descriptor's fstat.
int SafeOpenRegularForRead(const char* path, struct stat* info = nullptr, SafeOpenRefusal* refusal = nullptr);

// The rule alone: may a link owned by linkOwner, in a directory whose stat
// is directory, be followed by the effective user follower?
bool SymlinkMayBeFollowed(const struct stat& directory, uid_t linkOwner, uid_t follower);

// A short text for a refusal, for the caller's log ("" for NONE).
const char* SafeOpenRefusalText(SafeOpenRefusal refusal);

// For tests only: hook is called with the directory and the name of the
// last component after fstatat looked at it and before it is opened, so a
// test can put something else there at exactly that moment; nullptr (the
// default) calls nothing.
using SafeOpenLookHook = void (*)(int directory, const char* name);
void SetSafeOpenLookHookForTest(SafeOpenLookHook hook);

#endif
