// Reading a state file that this process keeps for itself (a follower's
// place, the places of many logs, a journal cursor): the rule the loaders
// share. The path is opened once, non-blocking, under the protected-symlinks
// rule (safe_open.h), and only a regular file owned by this process's user
// is read, whole, up to one byte more than maxSize (so that the caller can
// tell a file that is too large). The buffer grows with what is read, not
// with the bound. No logging: the caller says what it refuses.
#ifndef ZEDO_UTILS_LOGSOURCE_STATE_FILE_H
#define ZEDO_UTILS_LOGSOURCE_STATE_FILE_H

#include <cstddef>
#include <string>

// text receives the bytes; false with a short reason ("unreadable", "not a
// regular file", "owned by another user", a refusal of safe_open.h), and
// missing set when there is no file at the path.
bool ReadOwnStateFile(const std::string& statePath, size_t maxSize, std::string& text, const char*& reason,
                      bool& missing);

#endif
