// Moving a file that cannot be used out of the way, keeping every copy moved
// aside before it.
//
//   std::string movedTo;
//   if (MoveAside(dirFd, "event.spool", movedTo)) {   // or AT_FDCWD, a path
//       ... log that name was moved to movedTo ...
//   }
//
// MoveAside renames name (relative to dirFd, which may be AT_FDCWD) to
// name + MOVE_ASIDE_SUFFIX, or where that is taken to name +
// MOVE_ASIDE_SUFFIX + ".1", ".2" ... (MOVE_ASIDE_NAMES names in all), never
// replacing a file that is there. On success movedTo is the new name, in the
// form name was given (a path stays a path), and the directory has been
// synced, so the move outlives a crash. False with errno when nothing was
// moved: ENOENT when name is already gone, EEXIST when every name is taken,
// or the rename's own error; movedTo is then empty. Only on a file system
// without an exclusive rename (and where a hard link cannot stand in for
// one) is the free name checked before a plain rename, and a file put there
// in between by someone else may be replaced.
//
// Logs nothing: the caller says what it moved and why. No state: safe from
// any thread.
#ifndef ZEDO_UTILS_SAFEIO_MOVE_ASIDE_H
#define ZEDO_UTILS_SAFEIO_MOVE_ASIDE_H

#include <string>

constexpr char MOVE_ASIDE_SUFFIX[] = ".corrupt";
// NAME.corrupt, then NAME.corrupt.1 up to NAME.corrupt.9.
constexpr int MOVE_ASIDE_NAMES = 10;

bool MoveAside(int dirFd, const std::string& name, std::string& movedTo);

// For tests only: the exclusive rename MoveAside uses (renameat2 with
// RENAME_NOREPLACE), replaced by one that fails as a file system without it
// would; nullptr restores the real one.
using MoveAsideRenameFunction = int (*)(int, const char*, int, const char*, unsigned int);
void SetMoveAsideRenameForTest(MoveAsideRenameFunction rename);

#endif
