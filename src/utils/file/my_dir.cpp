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
#include "utils/securec/securec.h"

#define DIR_LOG(level, ...) ZEDO_LOG("file", "src/utils/file/my_dir", level, __VA_ARGS__)

namespace {

constexpr char kSocketLinkPrefix[] = "socket:[";
constexpr size_t kSocketLinkPrefixLength = sizeof(kSocketLinkPrefix) - 1;

bool StillRunning(const bool* running)
{
    return running == nullptr || __atomic_load_n(running, __ATOMIC_ACQUIRE);
}

// Closes a directory stream at the end of its scope.
struct DirCloser {
    void operator()(DIR* dir) const { (void)closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// readlink into a zeroed buffer of PROCESS_LINK_BUFFER_SIZE + 1 bytes; true
// when it gave from 1 to PROCESS_LINK_BUFFER_SIZE bytes (then terminated).
bool ReadLinkInto(const char* path, char* buffer)
{
    (void)memset_s(buffer, PROCESS_LINK_BUFFER_SIZE + 1, 0, PROCESS_LINK_BUFFER_SIZE + 1);
    ssize_t length = readlink(path, buffer, PROCESS_LINK_BUFFER_SIZE);
    if (length < 1 || static_cast<size_t>(length) > PROCESS_LINK_BUFFER_SIZE) {
        return false;
    }
    buffer[length] = '\0';
    return true;
}

bool ParsePid(const char* name, long& pid)
{
    return name[0] >= '0' && name[0] <= '9' && sscanf_s(name, "%ld", &pid) == 1;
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
    if (strncmp(link, kSocketLinkPrefix, kSocketLinkPrefixLength) != 0) {
        return false;
    }
    long value = 0;
    if (sscanf_s(link + kSocketLinkPrefixLength, "%ld", &value) != 1) {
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
    std::unique_ptr<char[]> link(new (std::nothrow) char[PROCESS_LINK_BUFFER_SIZE + 1]);
    if (link == nullptr) {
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
        if (!ReadLinkInto(exePath.c_str(), link.get())) {
            continue;
        }
        (void)UtilsCoolingSuggestCpu(tid, PROCESS_COOLING_VALUE);
        (void)ScanProcessSockets(pid, link.get(), index, running);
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
    std::unique_ptr<char[]> link(new (std::nothrow) char[PROCESS_LINK_BUFFER_SIZE + 1]);
    if (link == nullptr) {
        return true;
    }
    char fdPath[PROCESS_FD_PATH_SIZE];
    while (StillRunning(running)) {
        struct dirent* entry = readdir(fds.get());
        if (entry == nullptr) {
            break;
        }
        if (snprintf_s(fdPath, sizeof(fdPath), sizeof(fdPath) - 1, "%s/%s", fdDir, entry->d_name) < 1) {
            continue;
        }
        if (!ReadLinkInto(fdPath, link.get())) {
            continue;
        }
        (void)UtilsCoolingSuggestCpu(tid, DESCRIPTOR_COOLING_VALUE);
        int64_t inode = 0;
        if (ParseSocketLinkInode(link.get(), inode)) {
            RecordSocket(pid, inode, index, target);
        }
    }
    return true;
}
