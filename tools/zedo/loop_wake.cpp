#include "loop_wake.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zedo {

// The share of the kernel's inotify limits one command may take.
constexpr int WAKE_INOTIFY_PERCENT = 50;

// Sending the signal costs four system calls on the sender's side
// (pthread_kill); a write of many lines, or many files written at once,
// reports one change after another while the loop already has its signal.
void LoopWaker::Wake()
{
    // Every change signals, with nothing skipped on the loop's side: the
    // kernel keeps one pending signal, so a burst still wakes few passes.
    pending.store(true, std::memory_order_release);
    (void)pthread_kill(loop, WAKE_SIGNAL);
}

void WakeLoop(void* context)
{
    static_cast<LoopWaker*>(context)->Wake();
}

void WakeWhenReadable(int fd)
{
    if (fd < 0) {
        return;
    }
    struct f_owner_ex owner = {F_OWNER_TID, static_cast<pid_t>(syscall(SYS_gettid))};
    (void)fcntl(fd, F_SETSIG, WAKE_SIGNAL);
    (void)fcntl(fd, F_SETOWN_EX, &owner);
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC);
}

FileWake::~FileWake()
{
    if (watcher) {
        watcher->Stop();
    }
}

bool FileWake::Start(const std::string& path)
{
    if (!limit.SetLimit(WAKE_INOTIFY_PERCENT)) {
        return false;
    }
    auto fileWatcher = std::make_unique<InotifyWatcher>();
    int32_t id = -1;
    if (!fileWatcher->Start(&limit) ||
        !fileWatcher->AddWatch(path, IN_MODIFY | IN_ATTRIB, &FileWake::OnEvent, this, id)) {
        fileWatcher->Stop();
        return false;
    }
    watcher = std::move(fileWatcher);
    return true;
}

void FileWake::OnEvent(int32_t, const char*, const char*, uint32_t, uint32_t, void* userData)
{
    static_cast<FileWake*>(userData)->waker.Wake();
}

}  // namespace zedo
