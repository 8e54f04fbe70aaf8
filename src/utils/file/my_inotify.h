// Watches individual regular files by path. A registration (path, mask,
// callback, user pointer) gets a fake id and is served by the watcher's own
// thread, "InotifyWatchThread":
//  - a registration is accepted before its path exists; the thread creates
//    the kernel watch in the first cycle in which the path names a regular
//    file, and drops it when the file is deleted or moved away, so that a
//    file created again at the path is picked up without the caller's help;
//  - registrations on one file share one kernel watch carrying the union of
//    their masks plus SELF_GONE_MASK; removing one narrows the union;
//  - descriptors and kernel watches can be accounted against an
//    InotifyLimit (not owned; it must outlive the watcher's use of it).
//
// Thread-safety: any thread may call Start, Stop, AddWatch and RemoveWatch.
// Callbacks run on the watch thread with no lock held, from copies of the
// registration data, so a callback may add or remove registrations; a
// registration removed meanwhile may still get events already collected.
// The owner calls Stop before destroying the watcher.
#ifndef ZEDO_UTILS_FILE_MY_INOTIFY_H
#define ZEDO_UTILS_FILE_MY_INOTIFY_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "utils/file/inotify_limit.h"

constexpr uint32_t SELF_GONE_MASK = 0xC00;  // IN_DELETE_SELF | IN_MOVE_SELF
constexpr size_t EVENT_BUFFER_SIZE = 1024;
constexpr size_t INOTIFY_EVENT_HEADER_SIZE = 16;
constexpr int WATCH_POLL_TIMEOUT_MS = 1000;
constexpr int WATCH_FAILURE_WAIT_SECONDS = 3;
constexpr int32_t WATCH_COOLING_IDLE = 50;
constexpr int32_t WATCH_COOLING_BUSY = 800000;
constexpr const char* INOTIFY_WATCH_THREAD_NAME = "InotifyWatchThread";
// A failure that comes back every cycle (a watch refused by the limit or the
// kernel, a descriptor that cannot be made) is logged the first time (for a
// watch, once per path); its repeats are counted and summarised in one line
// at most this often.
constexpr int64_t WATCH_FAILURE_SUMMARY_SECONDS = 60;

// The clock of those summaries, in seconds (CLOCK_MONOTONIC unless a test
// swaps it). Returns the clock that was in place.
using InotifyFailureClock = int64_t (*)();
InotifyFailureClock SetInotifyFailureClock(InotifyFailureClock clock);

// Arguments: fake id, registration path, event name (an empty string when the
// event carries none; valid only during the call), event mask, cookie, user
// pointer.
typedef void (*InotifyEventCallback)(int32_t fakeId, const char* path, const char* name, uint32_t mask,
                                     uint32_t cookie, void* userData);

class InotifyWatcher {
public:
    InotifyWatcher();
    ~InotifyWatcher();
    InotifyWatcher(const InotifyWatcher&) = delete;
    InotifyWatcher& operator=(const InotifyWatcher&) = delete;

    // Stores limit (also when already started); starts the watch thread.
    // False when already started or when the thread cannot be created (the
    // watcher then stays stopped).
    bool Start(InotifyLimit* limit);
    // Ends the thread and closes the descriptor (giving it back to the limit).
    // Registrations stay; active ones become pending, so that a later Start
    // watches them again on its new descriptor. Start and Stop may race from
    // any threads: they run one at a time, and the thread is stopped once.
    // Stop called from a callback (on the watch thread) while another Stop
    // is under way only asks the thread to end; the other Stop finishes.
    void Stop();
    // Registers path; the thread activates it in its next cycle. False, with
    // fakeId untouched, when not started; false with fakeId -1 when no id is
    // free.
    bool AddWatch(const std::string& path, uint32_t mask, InotifyEventCallback callback, void* userData,
                  int32_t& fakeId);
    // Removes a registration; an unknown id changes nothing.
    void RemoveWatch(int32_t fakeId);
    // The registrations without a kernel watch now (their path missing or
    // not a regular file, or their watch refused): what a caller has to
    // poll. Any thread.
    std::vector<int32_t> UnwatchedIds();

    // The thread routine handed to the thread runner (one cycle per call).
    static int ThreadRoutine(void* context);

private:
    struct FakeWatch {
        std::string path;
        uint32_t mask;
        InotifyEventCallback callback;
        void* userData;
        int32_t wd;
    };
    struct KernelWatch {
        std::string path;
        std::set<int32_t> fakeIds;
    };
    struct Dispatch {
        int32_t fakeId;
        std::string path;
        InotifyEventCallback callback;
        void* userData;
    };

    int WatchProc();
    // Under lifecycleMutex.
    void StopLocked();
    bool CreateDescriptor(InotifyLimit* accounting);
    int OpenDescriptor();
    void ActivatePending(InotifyLimit* accounting);
    bool ReadEvents(InotifyLimit* accounting);
    void HandleEvent(const char* event, InotifyLimit* accounting);
    // Under the lock: the callbacks an event reaches; a self-gone event also
    // drops the kernel watch and makes its registrations pending.
    void CollectDispatches(int32_t wd, uint32_t mask, InotifyLimit* accounting, std::vector<Dispatch>& dispatches);
    void ResetWatch(int32_t wd, KernelWatch& kernelWatch, uint32_t removedMask);
    // Under mutex: a refused watch for path; a watch made for path; the
    // summary line of the repeats, when one is due.
    void NoteAddFailure(const std::string& path, int error);
    void NoteAddSuccess(const std::string& path);
    void SummariseAddFailures(bool now);
    void NoteInitFailure(int error);
    void SummariseInitFailures(bool now);
    int32_t NextFakeId();
    void WaitAfterFailure();
    void Wake();

    std::atomic<InotifyLimit*> limit;
    std::atomic<int32_t> inotifyFd;
    std::atomic<bool> started;
    pthread_mutex_t mutex;
    int32_t mutexInitResult;
    std::atomic<bool> stopRequested;
    std::map<int32_t, FakeWatch> fakeWatches;
    std::map<int32_t, KernelWatch> kernelWatches;
    std::map<std::string, uint32_t> pathMasks;
    bool resetEnabled;
    // Repeated failures (see WATCH_FAILURE_SUMMARY_SECONDS); under mutex.
    struct Repeats {
        bool logged = false;       // the first failure was logged
        uint64_t count = 0;        // failures since, not logged one by one
        int64_t nextSummary = 0;   // clock value from which a summary may come
    };
    std::set<std::string> failingPaths;  // paths whose watch failure was logged
    Repeats addFailures;
    Repeats initFailures;
    int initError = 0;
    // Serialises Start and Stop; guards thread. Taken before mutex.
    std::mutex lifecycleMutex;
    uint64_t thread;
    // Signalled by Stop, so that a cycle waiting in poll ends at once, and by
    // AddWatch, so that a new registration is activated without waiting for
    // the poll timeout. Written under mutex while the thread runs.
    std::atomic<int> wakeFd;
    // The id of the thread running the cycles, so that a Stop from one of
    // its callbacks is told apart.
    std::atomic<int64_t> watchTid;
};

#endif
