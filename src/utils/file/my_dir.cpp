#include "utils/file/my_dir.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/log.h"
#include "utils/file/error_text.h"
#include "utils/file/short_decimal.h"
#include "utils/securec/securec.h"

#define DIR_LOG(level, ...) ZEDO_LOG("file", "src/utils/file/my_dir", level, __VA_ARGS__)

namespace {

constexpr char SOCKET_LINK_PREFIX[] = "socket:[";
constexpr size_t SOCKET_LINK_PREFIX_LENGTH = sizeof(SOCKET_LINK_PREFIX) - 1;

bool StillRunning(const bool* running)
{
    return running == nullptr || __atomic_load_n(running, __ATOMIC_ACQUIRE);
}

// Closes a directory stream at the end of its scope.
struct DirCloser {
    void operator()(DIR* dir) const { (void)closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A link buffer of PROCESS_LINK_BUFFER_SIZE + 1 bytes that is all zeros
// before every readlink. It is cleared whole once; afterwards only the bytes
// the last link wrote are cleared again, since a scan reads a link for every
// descriptor of every process and a link is a few dozen bytes.
class LinkBuffer {
public:
    LinkBuffer() : data(new (std::nothrow) char[PROCESS_LINK_BUFFER_SIZE + 1])
    {
        if (data != nullptr) {
            (void)memset_s(data.get(), PROCESS_LINK_BUFFER_SIZE + 1, 0, PROCESS_LINK_BUFFER_SIZE + 1);
        }
    }
    ~LinkBuffer() { Clear(); }
    LinkBuffer(const LinkBuffer&) = delete;
    LinkBuffer& operator=(const LinkBuffer&) = delete;

    bool Valid() const { return data != nullptr; }
    const char* Text() const { return data.get(); }

    // True when readlink gave from 1 to PROCESS_LINK_BUFFER_SIZE bytes
    // (then terminated).
    bool Read(const char* path)
    {
        Clear();
        ssize_t length = readlink(path, data.get(), PROCESS_LINK_BUFFER_SIZE);
        if (length < 1 || static_cast<size_t>(length) > PROCESS_LINK_BUFFER_SIZE) {
            return false;
        }
        data[length] = '\0';
        dirty = static_cast<size_t>(length);
        return true;
    }

private:
    void Clear()
    {
        if (data != nullptr && dirty != 0) {
            (void)memset_s(data.get(), dirty, 0, dirty);
            dirty = 0;
        }
    }

    std::unique_ptr<char[]> data;
    size_t dirty = 0;
};

// Leading decimal digits as sscanf_s "%ld" reads them.
bool ParseDecimal(const char* text, long& value)
{
    uint64_t shortValue = 0;
    if (ReadShortDecimal(text, shortValue)) {
        value = static_cast<long>(shortValue);
        return true;
    }
    return sscanf_s(text, "%ld", &value) == 1;
}

bool ParsePid(const char* name, long& pid)
{
    return name[0] >= '0' && name[0] <= '9' && ParseDecimal(name, pid);
}

void RecordSocket(long pid, int64_t inode, ProcessSocketIndex& index, std::set<int64_t>* target)
{
    index.inodeOwners[inode] = pid;
    if (target != nullptr) {
        target->insert(inode);
    }
    index.pendingInodes.erase(inode);
}

}  // namespace

bool ParseSocketLinkInode(const char* link, int64_t& inode)
{
    if (strncmp(link, SOCKET_LINK_PREFIX, SOCKET_LINK_PREFIX_LENGTH) != 0) {
        return false;
    }
    long value = 0;
    if (!ParseDecimal(link + SOCKET_LINK_PREFIX_LENGTH, value)) {
        return false;
    }
    inode = value;
    return true;
}

bool ScanAllProcesses(ProcessSocketIndex& index, unsigned int pause, const bool* running)
{
    DirHandle proc(opendir("/proc"));
    if (proc == nullptr) {
        ErrorText error(errno);
        DIR_LOG(LOG_ERROR, "Failed to open proc.[errorInfo=%s].", error.Get());
        return false;
    }
    int64_t tid = UtilsGetTid();
    LinkBuffer link;
    if (!link.Valid()) {
        return false;
    }
    std::string exePath;
    while (StillRunning(running)) {
        struct dirent* entry = readdir(proc.get());
        if (entry == nullptr) {
            break;
        }
        long pid = 0;
        if (!ParsePid(entry->d_name, pid)) {
            continue;
        }
        exePath.assign("/proc/").append(entry->d_name).append("/exe");
        if (!link.Read(exePath.c_str())) {
            continue;
        }
        (void)UtilsCoolingSuggestCpu(tid, PROCESS_COOLING_VALUE);
        (void)ScanProcessSockets(pid, link.Text(), index, running);
        if (pause != 0) {
            (void)usleep(pause);
        }
    }
    return true;
}

bool ScanAllProcessSockets(ProcessSocketIndex& index, unsigned int pause, const bool* running)
{
    return ScanAllProcesses(index, pause, running);
}

bool ScanProcessSockets(long pid, const char* exePath, ProcessSocketIndex& index, const bool* running)
{
    (void)index.exePaths.emplace(pid, exePath);
    if (!index.scanAll && index.pendingInodes.empty()) {
        return true;
    }
    int64_t tid = UtilsGetTid();
    char fdDir[PROCESS_FD_PATH_SIZE];
    if (snprintf_s(fdDir, sizeof(fdDir), sizeof(fdDir) - 1, "/proc/%ld/fd", pid) == -1) {
        DIR_LOG(LOG_ERROR, "Failed to format process fd path.[pid=%ld]", pid);
        return true;
    }
    DirHandle fds(opendir(fdDir));
    if (fds == nullptr) {
        DIR_LOG(LOG_DEBUG, "open failed.[fdInfo=%s]", fdDir);
        return true;
    }
    // Only the scan that first enters a pid fills its inode set.
    std::set<int64_t>* target = nullptr;
    if (index.processInodes.find(pid) == index.processInodes.end()) {
        target = &index.processInodes[pid];
    }
    LinkBuffer link;
    if (!link.Valid()) {
        return true;
    }
    // "<fd directory>/<entry>", as "%s/%s" into PROCESS_FD_PATH_SIZE bytes
    // would give it: the directory part is written once, each entry's name
    // after it, and a path that would not fit is skipped.
    char fdPath[PROCESS_FD_PATH_SIZE];
    size_t prefixLength = strlen(fdDir) + 1;
    (void)memcpy_s(fdPath, sizeof(fdPath), fdDir, prefixLength - 1);
    fdPath[prefixLength - 1] = '/';
    while (StillRunning(running)) {
        struct dirent* entry = readdir(fds.get());
        if (entry == nullptr) {
            break;
        }
        size_t nameLength = strlen(entry->d_name);
        if (prefixLength + nameLength > sizeof(fdPath) - 1) {
            continue;
        }
        (void)memcpy_s(fdPath + prefixLength, sizeof(fdPath) - prefixLength, entry->d_name, nameLength + 1);
        if (!link.Read(fdPath)) {
            continue;
        }
        (void)UtilsCoolingSuggestCpu(tid, DESCRIPTOR_COOLING_VALUE);
        int64_t inode = 0;
        if (ParseSocketLinkInode(link.Text(), inode)) {
            RecordSocket(pid, inode, index, target);
        }
    }
    return true;
}
