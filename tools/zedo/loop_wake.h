// Waking a command's loop when a followed file changes, instead of waiting
// for its next poll. The loop blocks WAKE_SIGNAL (with its stop signals,
// before any thread is made) and waits for it in sigtimedwait; the wake
// sends it to the loop's thread: from the inotify watcher's thread
// (WakeLoop as its wake function, through a LoopWaker) or by the kernel when
// a descriptor becomes readable (WakeWhenReadable).
#ifndef ZEDO_TOOLS_ZEDO_LOOP_WAKE_H
#define ZEDO_TOOLS_ZEDO_LOOP_WAKE_H

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <string>

#include "utils/file/inotify_limit.h"
#include "utils/file/my_inotify.h"

namespace zedo {

// SIGURG: ignored by default, so a stray one ends nothing.
constexpr int WAKE_SIGNAL = SIGURG;

// The wake of one loop: every change sends the signal (the kernel keeps one
// pending, so a burst wakes the loop for one pass and perhaps one more).
// BeginPass marks the start of a pass, before it reads.
class LoopWaker {
public:
    // For the calling thread's loop.
    LoopWaker() = default;
    LoopWaker(const LoopWaker&) = delete;
    LoopWaker& operator=(const LoopWaker&) = delete;
    // Any thread.
    void Wake();
    // The loop's thread, at the start of each pass, before it reads.
    void BeginPass() { (void)pending.exchange(false, std::memory_order_acq_rel); }

private:
    pthread_t loop = pthread_self();
    std::atomic<bool> pending{false};
};

// context: the loop's LoopWaker. Any thread may call it.
void WakeLoop(void* context);
// The kernel sends WAKE_SIGNAL to the calling thread when fd is readable.
void WakeWhenReadable(int fd);

// One file watched with the project's inotify watcher, waking the calling
// thread's loop when it changes (also after a rotation: the watcher takes
// the new file at the path).
class FileWake {
public:
    FileWake() = default;
    ~FileWake();
    FileWake(const FileWake&) = delete;
    FileWake& operator=(const FileWake&) = delete;
    // False when inotify cannot be used: the loop polls alone.
    bool Start(const std::string& path);
    // See LoopWaker.
    void BeginPass() { waker.BeginPass(); }

private:
    static void OnEvent(int32_t, const char*, const char*, uint32_t, uint32_t, void* userData);

    LoopWaker waker;
    InotifyLimit limit;
    std::unique_ptr<InotifyWatcher> watcher;
};

}  // namespace zedo

#endif
