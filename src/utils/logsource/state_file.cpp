/*
 * Reads a state file whole into a string. The file is opened through the safe-open helper, and its
 * owner must be the effective user. The buffer starts at the file's size and doubles as needed, up
 * to one byte past maxSize.
 */
#include "utils/logsource/state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "utils/file/my_file.h"
#include "utils/safeio/posix_io.h"
#include "utils/safeio/safe_open.h"

bool ReadOwnStateFile(const std::string& statePath, size_t maxSize, std::string& text, const char*& reason,
                      bool& missing)
{
    missing = false;
    struct stat st;
    SafeOpenRefusal refusal = SafeOpenRefusal::NONE;
    UniqueFd file(SafeOpenRegularForRead(statePath.c_str(), &st, &refusal));
    if (!file) {
        missing = errno == ENOENT;
        reason = refusal != SafeOpenRefusal::NONE ? SafeOpenRefusalText(refusal)
                 : IsNotRegularFileError(errno)   ? "not a regular file"
                                                  : "unreadable";
        return false;
    }
    if (st.st_uid != geteuid()) {
        reason = "owned by another user";
        return false;
    }
    // Sized by the file (grown if it grows meanwhile), never past the bound.
    text.assign(std::min(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), maxSize) + 1, '\0');
    size_t have = 0;
    for (;;) {
        size_t got = 0;
        if (!ReadAll(file.Get(), &text[have], text.size() - have, &got)) {
            reason = "unreadable";
            return false;
        }
        have += got;
        // A read that fills the buffer may mean more bytes follow, so the buffer doubles. It stops
        // once the buffer holds maxSize + 1 bytes, which tells the caller the file is too large.
        if (have < text.size() || text.size() > maxSize) {
            break;
        }
        text.resize(std::min(text.size() * 2, maxSize + 1));
    }
    text.resize(have);
    return true;
}
