/*
 * Reads chosen lines of /proc/<pid>/status into a ProcessStatus. GetProcessStatus opens the file,
 * clears the record and passes each line to ParseStatusLine until every mask bit is cleared from
 * remaining or the file ends. ParseStatusLine picks the first selected field whose key starts the
 * line, and ScanField reads that field's value. g_statusKeys holds each bit's key text and is only
 * read here.
 */
#include "utils/file/status.h"

#include <cstring>

#include "platform/log.h"
#include "utils/file/my_file.h"
#include "utils/securec/securec.h"

#define STATUS_LOG(level, ...) ZEDO_LOG("file", "src/utils/file/status", level, __VA_ARGS__)

const std::unordered_map<unsigned int, std::string> g_statusKeys = {
    {STATUS_FIELD_NAME, "Name:"},
    {STATUS_FIELD_PPID, "PPid:"},
    {STATUS_FIELD_UID, "Uid:"},
    {STATUS_FIELD_GID, "Gid:"},
};

namespace {

const unsigned int STATUS_FIELD_ORDER[] = {STATUS_FIELD_NAME, STATUS_FIELD_PPID, STATUS_FIELD_UID, STATUS_FIELD_GID};

bool LineHasPrefix(const char* line, unsigned int bit)
{
    auto key = g_statusKeys.find(bit);
    return key != g_statusKeys.end() && strncmp(line, key->second.c_str(), key->second.size()) == 0;
}

// The name is the whole value after the key and its separating tab, up to
// the line feed: a process may name itself with blanks ("a b c"). The value
// is cut at STATUS_NAME_SCAN_SIZE bytes.
bool ScanName(const char* line, ProcessStatus& status)
{
    const char* value = line + g_statusKeys.at(STATUS_FIELD_NAME).size();
    // The kernel separates key and value with a tab, and a blank is accepted too. Example:
    // "Name:\tbash\n" gives the value "bash" with length 4, and an empty value leaves name as "".
    if (*value != '\t' && *value != ' ') {
        return false;
    }
    ++value;
    size_t length = strcspn(value, "\n");
    // The cap of 255 leaves room for the terminating byte at name[length] in the 256-byte array.
    if (length > STATUS_NAME_SCAN_SIZE) {
        length = STATUS_NAME_SCAN_SIZE;
    }
    if (length > 0 && memcpy_s(status.name, sizeof(status.name), value, length) != 0) {
        return false;
    }
    status.name[length] = '\0';
    return true;
}

bool ScanField(const char* line, unsigned int bit, ProcessStatus& status)
{
    switch (bit) {
        case STATUS_FIELD_NAME:
            return ScanName(line, status);
        case STATUS_FIELD_PPID:
            // %*s skips the key word. Uid and Gid lines must yield all four numbers, or the field
            // fails and the reading stops.
            return sscanf_s(line, "%*s %d", &status.ppid) == 1;
        case STATUS_FIELD_UID:
            return sscanf_s(line, "%*s %u %u %u %u", &status.uid[0], &status.uid[1], &status.uid[2],
                            &status.uid[3]) == 4;
        case STATUS_FIELD_GID:
            return sscanf_s(line, "%*s %u %u %u %u", &status.gid[0], &status.gid[1], &status.gid[2],
                            &status.gid[3]) == 4;
        default:
            return false;
    }
}

}  // namespace

bool ParseStatusLine(const char* line, unsigned int mask, unsigned int& remaining, ProcessStatus& status)
{
    for (unsigned int bit : STATUS_FIELD_ORDER) {
        if ((mask & bit) == 0 || !LineHasPrefix(line, bit)) {
            continue;
        }
        if (!ScanField(line, bit, status)) {
            return false;
        }
        // Only remaining loses the bit. The test above uses mask, so a second line with the same
        // key is read again over the first.
        remaining &= ~bit;
        return true;
    }
    return true;
}

bool GetProcessStatus(int pid, unsigned int mask, ProcessStatus& status)
{
    char path[STATUS_PATH_BUFFER_SIZE];
    if (snprintf_s(path, sizeof(path), sizeof(path) - 1, "/proc/%d/status", pid) == -1) {
        STATUS_LOG(LOG_DEBUG, "get status file path failed.");
        return false;
    }
    FileHandle handle;
    if (!handle.Open(path, "r")) {
        STATUS_LOG(LOG_DEBUG, "open status file failed.[pid=%d]", pid);
        return false;
    }
    (void)memset_s(&status, sizeof(status), 0, sizeof(status));
    status.pid = pid;
    // A mask of 0 skips the loop and returns true once the file has opened, with only pid set.
    unsigned int remaining = mask;
    char line[STATUS_LINE_BUFFER_SIZE];
    while (remaining != 0 && fgets(line, sizeof(line), handle.Get()) != nullptr) {
        if (!ParseStatusLine(line, mask, remaining, status)) {
            break;
        }
    }
    handle.Close();
    return remaining == 0;
}
