// Reader of /proc/<pid>/status: the name, parent pid, user ids and group ids
// of one process, only the lines the caller selects with a mask.
//
// No locks. g_statusKeys is built when the library is loaded and only read
// afterwards, so any thread may call GetProcessStatus at any time.
#ifndef ZEDO_UTILS_FILE_STATUS_H
#define ZEDO_UTILS_FILE_STATUS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

constexpr unsigned int STATUS_FIELD_NAME = 1;
constexpr unsigned int STATUS_FIELD_PPID = 2;
constexpr unsigned int STATUS_FIELD_UID = 4;
constexpr unsigned int STATUS_FIELD_GID = 8;

constexpr size_t STATUS_PATH_BUFFER_SIZE = 1025;
constexpr size_t STATUS_LINE_BUFFER_SIZE = 1024;
constexpr size_t STATUS_NAME_SIZE = 256;
constexpr unsigned int STATUS_NAME_SCAN_SIZE = 255;

struct ProcessStatus {
    int32_t pid;
    int32_t ppid;
    uint32_t uid[4];  // real, effective, saved set, file system
    uint32_t gid[4];
    char name[STATUS_NAME_SIZE];  // the whole value of the "Name:" line, blanks kept
};

// Line prefix of every field bit ("Name:", "PPid:", "Uid:", "Gid:").
extern const std::unordered_map<unsigned int, std::string> g_statusKeys;

// Fills status from /proc/<pid>/status. True only when every field the mask
// selects was read. When the file cannot be opened the record is untouched;
// otherwise it is cleared first and holds what was read.
bool GetProcessStatus(int pid, unsigned int mask, ProcessStatus& status);

// One line of a status file. The first field bit of mask (in the order 1,
// 2, 4, 8) whose prefix starts the line is read into status and cleared in
// remaining. False when that line does not hold what its field needs: the
// reading stops there. A line that matches no bit is skipped (true).
bool ParseStatusLine(const char* line, unsigned int mask, unsigned int& remaining, ProcessStatus& status);

#endif
