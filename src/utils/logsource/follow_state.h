// The state file of a log follower: where it stood, kept across a stop.
//
// Format: one line of text,
//   zedo-follow-state 1 CRC path=HEX dev=N ino=N off=N head=HEX mtime=N rot=0|1 rdev=N rino=N roff=N
// where 1 is the version, CRC the CRC-32 (zlib) of everything after "CRC "
// up to the line feed, as 8 lower-case hex digits, HEX bytes as lower-case
// hex (the path and the first bytes of the file), and N decimal numbers:
// the fields of FollowPosition in order. At most FOLLOW_STATE_MAX_SIZE bytes.
//
// SaveFollowState writes it through AtomicReplace (a reader or a crash sees
// the old place or the new one, never a mix): a new file 0600, an existing
// one keeping its mode; synced, renamed over the old one, the directory
// synced. A save that fails leaves the old file, or none.
//
// LoadFollowState opens the path once, non-blocking, under the protected-
// symlinks rule, and takes only a regular file owned by this process's user. No
// file, or an empty one, is no saved place. A file that cannot be taken
// (unreadable, not a regular file, another user's, too large, corrupt, of
// another version, or for another followed path) is logged once at error level
// ("Follow state refused, moved aside."), renamed to <path>.corrupt (or the
// next free <path>.corrupt.N: a copy moved aside before is kept, move_aside.h),
// and no place is returned: the caller starts as it would without one. Nothing
// here throws or stops the caller. The place is not checked against the log
// here: one whose offset falls inside a line is still a place (moving it aside
// would lose every line after it), and LogWatcher::ResumeFrom takes it up at
// the next line start.
//
// Threads: the functions keep no state and may be called from any thread.
// Saves of one state file, from threads or processes, are taken in turn (the
// writers' lock of AtomicReplace). A load beside a save sees the old place or
// the new one; only where the save must rewrite in place (atomic_replace.h)
// may it see a mix, which its checksum refuses as corrupt (moved aside). Two
// loads of one bad file at once may both log it; one moves it, the other
// then logs that the move failed (the file is gone).
#ifndef ZEDO_UTILS_LOGSOURCE_FOLLOW_STATE_H
#define ZEDO_UTILS_LOGSOURCE_FOLLOW_STATE_H

#include <cstddef>
#include <string>

#include "utils/file/log_watcher.h"

constexpr int FOLLOW_STATE_VERSION = 1;
constexpr size_t FOLLOW_STATE_MAX_SIZE = 16384;
constexpr const char* FOLLOW_STATE_MAGIC = "zedo-follow-state";

enum class FollowStateLoad { LOADED, ABSENT, REFUSED };

// The state file's text for a position (with its line feed).
std::string FormatFollowState(const FollowPosition& position);
// Parses a state file's text; false with a short reason when it cannot be
// taken (expectedPath empty: any path).
bool ParseFollowState(const std::string& text, const std::string& expectedPath, FollowPosition& out,
                      std::string& reason);

FollowStateLoad LoadFollowState(const std::string& statePath, const std::string& followedPath, FollowPosition& out);
// False (logged) when the place could not be saved; the old file stays.
bool SaveFollowState(const std::string& statePath, const FollowPosition& position);

#endif
