/*
 * Watches regular files with inotify on a dedicated thread and hands callers fake ids in place of
 * kernel watch descriptors. AddWatch only records a registration as pending (wd -1) and wakes the
 * thread through an eventfd; each WatchProc pass creates the inotify descriptor if needed, adds
 * kernel watches for pending registrations, polls inotify and the eventfd together, and drains
 * events into HandleEvent. Several fake ids can share one kernel watch: kernelWatches maps each wd
 * to its ids and pathMasks keeps the combined mask per path. lifecycleMutex orders Start and Stop,
 * mutex guards the tables, and StopLocked closes the descriptor and makes every registration
 * pending again. Failures to add a watch or create the descriptor are logged once, then summarised
 * every WATCH_FAILURE_SUMMARY_SECONDS.
 */
#include "utils/file/my_inotify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/log.h"
#include "utils/file/error_text.h"
#include "utils/file/my_file.h"
#include "utils/file/scoped_mutex.h"
#include "utils/securec/securec.h"

#define INOTIFY_LOG(level, ...) ZEDO_LOG("file", "src/utils/file/my_inotify", level, __VA_ARGS__)

namespace {


// The last fake id handed out, shared by every watcher of the process. Each
// watcher checks candidates against its own table under its own lock; this
// mutex (always taken last) serialises the counter between watchers.
std::mutex g_fakeIdMutex;
// The counter starts at 1, so the first id handed out is 2; ids are always positive and wrap from
// INT32_MAX back to 1.
int32_t g_fakeIdCounter = 1;

// A monotonic clock keeps wall-clock changes from moving the summary times.
int64_t MonotonicSeconds()
{
    struct timespec now = {0, 0};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec);
}

// Every failure timestamp calls whatever function is loaded at that moment, so a replacement takes
// effect at once.
std::atomic<InotifyFailureClock> g_failureClock{MonotonicSeconds};

// The file status flags (O_NONBLOCK) and the descriptor flags (FD_CLOEXEC) are separate sets, each
// read and written with its own fcntl pair; a failed read leaves that flag unchanged.
void SetNonBlockingCloexec(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) {
        (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    int fdFlags = fcntl(fd, F_GETFD);
    if (fdFlags != -1) {
        (void)fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC);
    }
}

}  // namespace

// A null clock restores MonotonicSeconds; the previous clock is returned so the caller can put it
// back.
InotifyFailureClock SetInotifyFailureClock(InotifyFailureClock clock)
{
    return g_failureClock.exchange(clock != nullptr ? clock : MonotonicSeconds);
}

// The init result is kept: ScopedMutex locks only when it was 0, and the destructor destroys the
// mutex only then.
InotifyWatcher::InotifyWatcher()
    : limit(nullptr),
      inotifyFd(-1),
      started(false),
      mutexInitResult(pthread_mutex_init(&mutex, nullptr)),
      stopRequested(false),
      resetEnabled(true),
      thread(0),
      wakeFd(-1),
      watchTid(0)
{
}

InotifyWatcher::~InotifyWatcher()
{
    // A thread left running would call into a destroyed object.
    Stop();
    // The thread is stopped first, so nothing reads the tables while they are cleared.
    limit.store(nullptr);
    fakeWatches.clear();
    kernelWatches.clear();
    pathMasks.clear();
    if (mutexInitResult == 0) {
        pthread_mutex_destroy(&mutex);
    }
}

bool InotifyWatcher::Start(InotifyLimit* newLimit)
{
    std::lock_guard<std::mutex> life(lifecycleMutex);
    // The accounting pointer is replaced even when the watcher is already running and the call
    // returns false.
    limit.store(newLimit);
    if (started.load()) {
        return false;
    }
    // A thread that a callback asked to stop ends by itself; take its handle
    // back before a new one replaces it.
    StopLocked();
    stopRequested.store(false);
    // If eventfd fails, wakeFd stays -1; Wake then does nothing and WatchProc polls the inotify
    // descriptor alone.
    wakeFd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // started is set before the thread exists, so the first WatchProc pass sees it true.
    started.store(true);
    thread = CreateHipsThreadEx(&InotifyWatcher::ThreadRoutine, this, 0, INOTIFY_WATCH_THREAD_NAME);
    if (thread == 0) {
        INOTIFY_LOG(LOG_ERROR, "Create watch thread failed.");
        started.store(false);
        // wakeFd is closed under mutex, the lock AddWatch holds while it calls Wake.
        ScopedMutex guard(mutex, mutexInitResult == 0);
        if (wakeFd.load() != -1) {
            close(wakeFd.load());
            wakeFd.store(-1);
        }
        return false;
    }
    return true;
}

void InotifyWatcher::Stop()
{
    // Start and Stop run one at a time, so the thread is stopped, and its
    // handle given back, exactly once. A callback may stop its own watcher:
    // the watch thread then takes the lock only if it is free, since a Stop
    // holding it may be waiting for this very thread to end.
    if (watchTid.load() == UtilsGetTid()) {
        // A callback running on the watch thread must not wait for a lock that a Stop may hold
        // while waiting for that same thread.
        std::unique_lock<std::mutex> life(lifecycleMutex, std::try_to_lock);
        if (!life.owns_lock()) {
            // Only the flags are set here; the Stop holding the lock finishes the work.
            started.store(false);
            stopRequested.store(true);
            return;
        }
        StopLocked();
        return;
    }
    std::lock_guard<std::mutex> life(lifecycleMutex);
    StopLocked();
}

void InotifyWatcher::StopLocked()
{
    // Nothing to do when neither a thread nor a running start is left, so repeated Stops are
    // harmless.
    if (!started.load() && thread == 0) {
        return;
    }
    started.store(false);
    stopRequested.store(true);
    {
        ScopedMutex guard(mutex, mutexInitResult == 0);
        // The wake makes the thread leave its poll at once instead of waiting out
        // WATCH_POLL_TIMEOUT_MS.
        Wake();
    }
    // The handle is cleared before the thread is stopped, so no second StopLocked can stop it
    // again.
    uint64_t handle = thread;
    thread = 0;
    if (handle != 0) {
        StopHipsThreadEx(handle);
    }
    watchTid.store(0);

    ScopedMutex guard(mutex, mutexInitResult == 0);
    int32_t fd = inotifyFd.load();
    if (fd != -1) {
        InotifyLimit* accounting = limit.load();
        if (accounting != nullptr) {
            // The accounting slot taken in CreateDescriptor is given back before the descriptor is
            // closed.
            accounting->PutInstance(fd);
        }
        close(fd);
        inotifyFd.store(-1);
    }
    // The kernel watches died with the descriptor: every registration is
    // pending again, so that the next Start watches it on its new descriptor.
    for (auto& entry : fakeWatches) {
        entry.second.wd = -1;
    }
    kernelWatches.clear();
    pathMasks.clear();
    // Repeats not yet summarised are told now; a new start logs its
    // failures afresh.
    SummariseAddFailures(true);
    SummariseInitFailures(true);
    failingPaths.clear();
    addFailures = Repeats();
    initFailures = Repeats();
    if (wakeFd.load() != -1) {
        close(wakeFd.load());
        wakeFd.store(-1);
    }
}

// Each write adds 1 to the eventfd counter; the result is ignored, since a counter that is already
// non-zero keeps the descriptor readable.
void InotifyWatcher::Wake()
{
    int fd = wakeFd.load();
    if (fd != -1) {
        uint64_t one = 1;
        (void)!write(fd, &one, sizeof(one));
    }
}

bool InotifyWatcher::AddWatch(const std::string& path, uint32_t mask, InotifyEventCallback callback, void* userData,
                              int32_t& fakeId)
{
    // Registrations are refused while stopped; fakeId is then left untouched.
    if (!started.load()) {
        return false;
    }
    int32_t id = -1;
    try {
        ScopedMutex guard(mutex, mutexInitResult == 0);
        // NextFakeId is called with mutex held, so the lock order is always mutex, then
        // g_fakeIdMutex.
        id = NextFakeId();
        if (id > 0) {
            // wd -1 marks the registration as pending; the next WatchProc pass adds its kernel
            // watch.
            fakeWatches[id] = FakeWatch{path, mask, callback, userData, -1};
            // Waking lets the thread activate the new registration now rather than after its poll
            // times out.
            Wake();
        }
    } catch (...) {
        id = -1;  // no memory for the registration
    }
    // On failure fakeId is set to -1.
    fakeId = id;
    return id > 0;
}

// Scans from the last id handed out, skipping ids this watcher already uses: with the counter at 5
// and ids 6 and 7 taken, it returns 8 and stores 8. A full circle with no free id gives -1.
int32_t InotifyWatcher::NextFakeId()
{
    std::lock_guard<std::mutex> counterLock(g_fakeIdMutex);
    int32_t first = g_fakeIdCounter;
    int32_t candidate = first;
    for (;;) {
        candidate = candidate == INT32_MAX ? 1 : candidate + 1;
        if (candidate == first) {
            return -1;
        }
        if (fakeWatches.find(candidate) == fakeWatches.end()) {
            g_fakeIdCounter = candidate;
            return candidate;
        }
    }
}

std::vector<int32_t> InotifyWatcher::UnwatchedIds()
{
    std::vector<int32_t> ids;
    // The ids are copied under the lock, so the caller may use them after it is released.
    ScopedMutex guard(mutex, mutexInitResult == 0);
    for (const auto& entry : fakeWatches) {
        if (entry.second.wd == -1) {
            ids.push_back(entry.first);
        }
    }
    return ids;
}

void InotifyWatcher::RemoveWatch(int32_t fakeId)
{
    ScopedMutex guard(mutex, mutexInitResult == 0);
    auto found = fakeWatches.find(fakeId);
    if (found == fakeWatches.end()) {
        return;
    }
    FakeWatch& fakeWatch = found->second;
    int32_t fd = inotifyFd.load();
    // A pending registration has no kernel watch to detach from.
    auto kernel = fakeWatch.wd == -1 ? kernelWatches.end() : kernelWatches.find(fakeWatch.wd);
    if (kernel != kernelWatches.end()) {
        KernelWatch& kernelWatch = kernel->second;
        kernelWatch.fakeIds.erase(fakeId);
        // The last registration on a kernel watch removes it from the kernel and returns its
        // accounting slot.
        if (kernelWatch.fakeIds.empty()) {
            if (fd != -1) {
                (void)inotify_rm_watch(fd, fakeWatch.wd);
                INOTIFY_LOG(LOG_DEBUG, "rm watch.[watch=%d path=%s]", fakeWatch.wd, kernelWatch.path.c_str());
                InotifyLimit* accounting = limit.load();
                if (accounting != nullptr) {
                    accounting->PutWatch(fd);
                }
            }
            pathMasks.erase(kernelWatch.path);
            kernelWatches.erase(kernel);
        } else if (resetEnabled && fd != -1) {
            ResetWatch(fakeWatch.wd, kernelWatch, fakeWatch.mask);
        }
    }
    INOTIFY_LOG(LOG_DEBUG, "rm fake watch.[watch=%d path=%s]", fakeId, fakeWatch.path.c_str());
    // The path is copied because fakeWatch refers into the entry erased on the next line.
    std::string path = fakeWatch.path;
    fakeWatches.erase(found);
    // The path stays in failingPaths while another registration still uses it, so its failures go
    // on being counted as repeats, not logged afresh.
    if (failingPaths.count(path) != 0) {
        bool stillRegistered = false;
        for (const auto& entry : fakeWatches) {
            stillRegistered = stillRegistered || entry.second.path == path;
        }
        if (!stillRegistered) {
            failingPaths.erase(path);
        }
    }
}

// Runs with mutex held. Only the first failure on a path is logged; repeats are counted, and the
// first logged failure since a reset sets when the summary is due.
void InotifyWatcher::NoteAddFailure(const std::string& path, int error)
{
    if (failingPaths.count(path) != 0) {
        ++addFailures.count;
        return;
    }
    failingPaths.insert(path);
    ErrorText text(error);
    INOTIFY_LOG(LOG_ERROR, "Add watch failed.[path=%s errorInfo=%s]", path.c_str(), text.Get());
    if (!addFailures.logged) {
        addFailures.logged = true;
        addFailures.nextSummary = g_failureClock.load()() + WATCH_FAILURE_SUMMARY_SECONDS;
    }
}

void InotifyWatcher::NoteAddSuccess(const std::string& path)
{
    // The emptiness test skips a lookup in the usual case where nothing is failing.
    if (!failingPaths.empty()) {
        failingPaths.erase(path);
    }
}

// With now false, repeats are logged only once the clock reaches nextSummary: a first failure at
// time T is summarised at T + WATCH_FAILURE_SUMMARY_SECONDS or later.
void InotifyWatcher::SummariseAddFailures(bool now)
{
    if (addFailures.count == 0) {
        return;
    }
    int64_t clock = g_failureClock.load()();
    if (!now && clock < addFailures.nextSummary) {
        return;
    }
    INOTIFY_LOG(LOG_ERROR, "Add watch failed repeatedly.[paths=%lu failures=%lu]",
                static_cast<unsigned long>(failingPaths.size()), static_cast<unsigned long>(addFailures.count));
    addFailures.count = 0;
    addFailures.nextSummary = clock + WATCH_FAILURE_SUMMARY_SECONDS;
}

void InotifyWatcher::NoteInitFailure(int error)
{
    // The latest errno is kept for the summary message.
    initError = error;
    if (initFailures.logged) {
        ++initFailures.count;
        return;
    }
    ErrorText text(error);
    INOTIFY_LOG(LOG_ERROR, "Init inotify failed.[errorInfo=%s]", text.Get());
    initFailures.logged = true;
    initFailures.nextSummary = g_failureClock.load()() + WATCH_FAILURE_SUMMARY_SECONDS;
}

void InotifyWatcher::SummariseInitFailures(bool now)
{
    if (initFailures.count == 0) {
        return;
    }
    int64_t clock = g_failureClock.load()();
    if (!now && clock < initFailures.nextSummary) {
        return;
    }
    ErrorText text(initError);
    INOTIFY_LOG(LOG_ERROR, "Init inotify failed repeatedly.[failures=%lu errorInfo=%s]",
                static_cast<unsigned long>(initFailures.count), text.Get());
    initFailures.count = 0;
    initFailures.nextSummary = clock + WATCH_FAILURE_SUMMARY_SECONDS;
}

// remaining is the OR of the masks still on this kernel watch, the removed registration having
// already left fakeIds.
void InotifyWatcher::ResetWatch(int32_t wd, KernelWatch& kernelWatch, uint32_t removedMask)
{
    uint32_t remaining = 0;
    for (int32_t id : kernelWatch.fakeIds) {
        auto it = fakeWatches.find(id);
        if (it != fakeWatches.end()) {
            remaining |= it->second.mask;
        }
    }
    // If the removed mask adds no bit beyond remaining, there is nothing to narrow: removed 0x2
    // with remaining 0x6 gives 0x6, no reset; removed 0x8 gives 0xE, so the watch is reset to 0x6.
    if ((removedMask | remaining) == remaining) {
        INOTIFY_LOG(LOG_DEBUG, "no need to reset.[wd=%d path=%s]", wd, kernelWatch.path.c_str());
        return;
    }
    auto stored = pathMasks.find(kernelWatch.path);
    if (stored != pathMasks.end()) {
        stored->second = remaining;
    }
    uint32_t kernelMask = remaining | SELF_GONE_MASK;
    int32_t fd = inotifyFd.load();
    // Without IN_MASK_ADD, inotify_add_watch on an already watched inode replaces the mask rather
    // than adding to it.
    int newWd = inotify_add_watch(fd, kernelWatch.path.c_str(), kernelMask);
    if (newWd == -1) {
        INOTIFY_LOG(LOG_ERROR, "reset add watch failed.[path=%s]", kernelWatch.path.c_str());
    } else if (newWd == wd) {
        INOTIFY_LOG(LOG_DEBUG, "reset watch.[wd=%d path=%s mask=%X]", wd, kernelWatch.path.c_str(), kernelMask);
    } else {
        // A different wd means the path now names another file; that new watch is removed and
        // resets are turned off for the watcher.
        INOTIFY_LOG(LOG_ERROR, "reset inotify watch.[path=%s newWd=%d wd=%d]", kernelWatch.path.c_str(), newWd, wd);
        (void)inotify_rm_watch(fd, newWd);
        resetEnabled = false;
    }
}

// Exceptions from WatchProc are caught here, so none leave the thread routine.
int InotifyWatcher::ThreadRoutine(void* context)
{
    if (context == nullptr) {
        INOTIFY_LOG(LOG_ERROR, "Invalid param.");
        return -1;
    }
    try {
        return static_cast<InotifyWatcher*>(context)->WatchProc();
    } catch (...) {
        return 0;  // out of memory in this cycle: try again in the next
    }
}

void InotifyWatcher::WaitAfterFailure()
{
    // Waits up to WATCH_FAILURE_WAIT_SECONDS in one-second steps; a wake only ends the current
    // step, while a Stop ends the wait at the next check.
    for (int i = 0; i < WATCH_FAILURE_WAIT_SECONDS; ++i) {
        if (stopRequested.load()) {
            return;
        }
        int fd = wakeFd.load();
        if (fd != -1) {
            struct pollfd wake = {fd, POLLIN, 0};
            if (poll(&wake, 1, 1000) > 0) {
                uint64_t count = 0;
                (void)!read(fd, &count, sizeof(count));
            }
        } else {
            sleep(1);
        }
    }
}

bool InotifyWatcher::CreateDescriptor(InotifyLimit* accounting)
{
    // An accounting slot is reserved before the descriptor is created and given back if creation
    // fails.
    if (accounting != nullptr && !accounting->GetInstance()) {
        return false;
    }
    int fd = OpenDescriptor();
    if (fd == -1) {
        if (accounting != nullptr) {
            accounting->PutInstance();
        }
        return false;
    }
    return true;
}

int InotifyWatcher::OpenDescriptor()
{
    ScopedMutex guard(mutex, mutexInitResult == 0);
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd == -1) {
        // inotify_init1 can fail where the older inotify_init still works, so that is tried next.
        fd = inotify_init();
        if (fd != -1) {
            // The old call gives a blocking descriptor; the drain reads until
            // the queue is empty, so it must not block.
            SetNonBlockingCloexec(fd);
            INOTIFY_LOG(LOG_DEBUG, "init inotify with old init");
        } else {
            NoteInitFailure(errno);
            SummariseInitFailures(false);
        }
    }
    if (fd != -1) {
        // Failures before this one are told, and the next one is new.
        SummariseInitFailures(true);
        initFailures = Repeats();
    }
    // -1 is stored on failure too, so the next pass tries again.
    inotifyFd.store(fd);
    return fd;
}

void InotifyWatcher::ActivatePending(InotifyLimit* accounting)
{
    ScopedMutex guard(mutex, mutexInitResult == 0);
    int32_t fd = inotifyFd.load();
    for (auto& entry : fakeWatches) {
        FakeWatch& fakeWatch = entry.second;
        // Only pending registrations whose path is now a regular file are added; the rest wait for
        // a later pass.
        if (fakeWatch.wd != -1 || !IsRegularFile(fakeWatch.path.c_str())) {
            continue;
        }
        // SELF_GONE_MASK is always added, so a deleted or moved file is reported and its
        // registrations become pending again.
        uint32_t kernelMask = fakeWatch.mask | SELF_GONE_MASK;
        auto stored = pathMasks.find(fakeWatch.path);
        if (stored != pathMasks.end()) {
            // The stored mask for the path is widened with this registration's bits and kept.
            kernelMask |= stored->second;
            stored->second = kernelMask;
        } else {
            pathMasks[fakeWatch.path] = kernelMask;
        }
        // A denied slot is logged as ENOSPC, as if the kernel had run out of watches.
        if (accounting != nullptr && !accounting->GetWatch(fd)) {
            NoteAddFailure(fakeWatch.path, ENOSPC);
            continue;
        }
        // IN_MASK_ADD: another path (a hard or symbolic link) may already name
        // this file; its kernel watch then widens instead of losing the bits
        // its own registrations asked for.
        int wd = inotify_add_watch(fd, fakeWatch.path.c_str(), kernelMask | IN_MASK_ADD);
        if (wd == -1) {
            int savedErrno = errno;
            if (accounting != nullptr) {
                accounting->PutWatch(fd);
            }
            NoteAddFailure(fakeWatch.path, savedErrno);
            continue;
        }
        fakeWatch.wd = wd;
        NoteAddSuccess(fakeWatch.path);
        auto kernel = kernelWatches.find(wd);
        // The kernel already had a watch for this file, so no new watch was used and the slot just
        // reserved is returned.
        if (kernel != kernelWatches.end()) {
            kernel->second.fakeIds.insert(entry.first);
            if (accounting != nullptr) {
                accounting->PutWatch(fd);
            }
            INOTIFY_LOG(LOG_DEBUG, "add watch ok.[wd=%d path=%s]", wd, fakeWatch.path.c_str());
        } else {
            // A new kernel watch keeps the slot reserved for it.
            kernelWatches[wd] = KernelWatch{fakeWatch.path, {entry.first}};
        }
    }
    SummariseAddFailures(false);
}

int InotifyWatcher::WatchProc()
{
    int64_t tid = UtilsGetTid();
    // The tid lets Stop tell whether a callback on this thread is stopping its own watcher.
    watchTid.store(tid);
    if (!started.load()) {
        INOTIFY_LOG(LOG_DEBUG, "watch proc exit.");
        return -1;
    }
    InotifyLimit* accounting = limit.load();
    // Without a descriptor the pass waits after a failed creation and ends, so the next pass
    // retries.
    if (inotifyFd.load() == -1 && !CreateDescriptor(accounting)) {
        WaitAfterFailure();
        return 0;
    }
    // Pending registrations are retried on every pass, which is how files that reappear get
    // watched again.
    ActivatePending(accounting);

    int wake = wakeFd.load();
    struct pollfd fds[2] = {{inotifyFd.load(), POLLIN, 0}, {wake, POLLIN, 0}};
    int ready = poll(fds, wake != -1 ? 2 : 1, WATCH_POLL_TIMEOUT_MS);
    // The wake counter is read back to zero, so the next poll blocks again.
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
        uint64_t count = 0;
        (void)!read(wake, &count, sizeof(count));
    }
    // EINTR is not a failure; it is handled below as a busy pass.
    if (ready < 0 && errno != EINTR) {
        INOTIFY_LOG(LOG_ERROR, "wait inotify failed.");
        WaitAfterFailure();
        return 0;
    }
    if (ready == 0) {
        UtilsCoolingSuggestCpu(tid, WATCH_COOLING_IDLE);
        return 0;
    }
    // Only the wake descriptor was ready, or poll was interrupted: no events to read.
    if (ready < 0 || (fds[0].revents & POLLIN) == 0) {
        UtilsCoolingSuggestCpu(tid, WATCH_COOLING_BUSY);
        return 0;
    }
    // ReadEvents fails only when moving a partial event fails; the pass then returns -1.
    if (!ReadEvents(accounting)) {
        return -1;
    }
    UtilsCoolingSuggestCpu(tid, WATCH_COOLING_IDLE);
    return 0;
}

bool InotifyWatcher::ReadEvents(InotifyLimit* accounting)
{
    alignas(struct inotify_event) char buffer[EVENT_BUFFER_SIZE];
    (void)memset_s(buffer, sizeof(buffer), 0, sizeof(buffer));
    size_t carried = 0;
    int32_t fd = inotifyFd.load();
    for (;;) {
        // The descriptor is non-blocking, so a read on an empty queue returns -1 and ends the
        // drain.
        ssize_t got = read(fd, buffer + carried, sizeof(buffer) - carried);
        if (got <= 0) {
            return true;
        }
        size_t total = carried + static_cast<size_t>(got);
        size_t pos = 0;
        for (;;) {
            size_t remaining = total - pos;
            struct inotify_event header;
            if (remaining >= INOTIFY_EVENT_HEADER_SIZE) {
                (void)memcpy_s(&header, sizeof(header), buffer + pos, INOTIFY_EVENT_HEADER_SIZE);
            }
            // The header is copied only when it is all there; short-circuit evaluation keeps
            // header.len unread otherwise. An incomplete event is moved to the buffer start and
            // finished by the next read.
            if (remaining < INOTIFY_EVENT_HEADER_SIZE || remaining < INOTIFY_EVENT_HEADER_SIZE + header.len) {
                if (remaining > 0 && pos > 0 &&
                    memmove_s(buffer, sizeof(buffer), buffer + pos, remaining) != 0) {
                    INOTIFY_LOG(LOG_ERROR, "Failed to move buff.");
                    return false;
                }
                carried = remaining;
                break;
            }
            HandleEvent(buffer + pos, accounting);
            // Each event takes its header plus len name bytes.
            pos += INOTIFY_EVENT_HEADER_SIZE + header.len;
        }
    }
}

void InotifyWatcher::CollectDispatches(int32_t wd, uint32_t mask, InotifyLimit* accounting,
                                       std::vector<Dispatch>& dispatches)
{
    // Under mutex, everything a callback needs is copied into dispatches, so callbacks run after
    // the lock is released and may call AddWatch or RemoveWatch.
    ScopedMutex guard(mutex, mutexInitResult == 0);
    auto kernel = kernelWatches.find(wd);
    if (kernel == kernelWatches.end()) {
        return;
    }
    bool selfGone = (mask & SELF_GONE_MASK) != 0;
    for (int32_t id : kernel->second.fakeIds) {
        auto it = fakeWatches.find(id);
        if (it == fakeWatches.end()) {
            continue;
        }
        // A registration is called only for the event bits it asked for.
        if ((mask & it->second.mask) != 0) {
            dispatches.push_back(Dispatch{id, it->second.path, it->second.callback, it->second.userData});
        }
        if (selfGone) {
            // A gone file makes each registration pending, so ActivatePending watches it again
            // when the path is a regular file once more.
            it->second.wd = -1;
            INOTIFY_LOG(LOG_DEBUG, "rm watch for fakeid.[fakeId=%d]", id);
        }
    }
    if (selfGone) {
        int32_t fd = inotifyFd.load();
        if (fd != -1) {
            (void)inotify_rm_watch(fd, wd);
            INOTIFY_LOG(LOG_DEBUG, "delete or move self. rm watch.[wd=%d path=%s]", wd,
                        kernel->second.path.c_str());
            if (accounting != nullptr) {
                accounting->PutWatch(fd);
            }
        }
        // The kernel watch is dropped from the table, and its accounting slot returned, whether or
        // not any callback was due.
        kernelWatches.erase(kernel);
    }
}

void InotifyWatcher::HandleEvent(const char* event, InotifyLimit* accounting)
{
    struct inotify_event header;
    (void)memcpy_s(&header, sizeof(header), event, INOTIFY_EVENT_HEADER_SIZE);
    // Watches on regular files carry no name; an event without one passes an
    // empty string rather than the bytes after the header.
    std::string name;
    if (header.len > 0) {
        const char* bytes = event + INOTIFY_EVENT_HEADER_SIZE;
        // The name is null-padded inside len bytes, so strnlen takes only its text.
        name.assign(bytes, strnlen(bytes, header.len));
    }

    std::vector<Dispatch> dispatches;
    CollectDispatches(header.wd, header.mask, accounting, dispatches);

    // Callbacks run outside mutex, in the order collected.
    for (const Dispatch& d : dispatches) {
        if (d.callback != nullptr) {
            d.callback(d.fakeId, d.path.c_str(), name.c_str(), header.mask, header.cookie, d.userData);
        }
    }
}
