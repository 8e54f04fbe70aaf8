// The host's periodic-task scheduler: one thread runs every due callback.
//
// The schedule record reads: first call firstDelaySeconds after registration,
// then one every intervalSeconds (0: a single call), at most maxRuns calls
// (0: no limit); a record with enabled false registers a task that is never
// called. BaseCommTask's (30, 60, 0, true) is thus: after 30 s, then every
// 60 s. Both times are divided by the speed factor.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "host_control.h"
#include "host_speed.h"
#include "platform/host_services.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

struct Task {
    UtilsTaskCallback callback;
    void* argument;
    std::string name;
    UtilsTaskSchedule schedule;
    Clock::time_point due;
    int64_t runs = 0;
    bool paused = false;
    bool running = false;
};

struct Scheduler {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<uint32_t, Task> tasks;
    uint32_t lastId = 0;
    bool failRegistration = false;
    bool threadStarted = false;

    void Run();
    bool Runnable(const Task& t) const
    {
        return !t.paused && t.schedule.enabled && (t.schedule.maxRuns == 0 || t.runs < t.schedule.maxRuns);
    }
};

// Never destroyed: its thread may still wait when static destructors run.
Scheduler& TheScheduler()
{
    static Scheduler* scheduler = new Scheduler;
    return *scheduler;
}

void Scheduler::Run()
{
    pthread_setname_np(pthread_self(), "HostScheduler");
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        auto next = tasks.end();
        for (auto it = tasks.begin(); it != tasks.end(); ++it) {
            if (Runnable(it->second) && (next == tasks.end() || it->second.due < next->second.due)) {
                next = it;
            }
        }
        if (next == tasks.end()) {
            changed.wait(lock);
            continue;
        }
        if (Clock::now() < next->second.due) {
            // A copy: the task may be unregistered (and its record freed)
            // while this thread waits.
            Clock::time_point due = next->second.due;
            changed.wait_until(lock, due);
            continue;
        }
        uint32_t id = next->first;
        Task& task = next->second;
        task.running = true;
        ++task.runs;
        UtilsTaskCallback callback = task.callback;
        void* argument = task.argument;
        lock.unlock();
        callback(argument);
        lock.lock();
        auto it = tasks.find(id);
        if (it != tasks.end()) {
            it->second.running = false;
            if (it->second.schedule.intervalSeconds <= 0) {
                it->second.paused = true;
            }
            it->second.due = Clock::now() + ScaledPause(it->second.schedule.intervalSeconds * 1000000);
        }
        changed.notify_all();
    }
}

}  // namespace

void SetTaskRegisterFailure(bool fail)
{
    Scheduler& s = TheScheduler();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failRegistration = fail;
}

size_t RegisteredTaskCount()
{
    Scheduler& s = TheScheduler();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.tasks.size();
}

}  // namespace host

uint32_t UtilsRegisterTask(int, UtilsTaskCallback callback, void* argument, const std::string& name,
                           UtilsTaskSchedule schedule)
{
    using namespace host;
    Scheduler& s = TheScheduler();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.failRegistration || callback == nullptr) {
        return 0;
    }
    if (!s.threadStarted) {
        std::thread([&s] { s.Run(); }).detach();
        s.threadStarted = true;
    }
    uint32_t id = ++s.lastId;
    if (id == 0) {
        id = ++s.lastId;
    }
    Task task{callback, argument, name, schedule, Clock::now() + ScaledPause(schedule.firstDelaySeconds * 1000000)};
    s.tasks.emplace(id, std::move(task));
    s.changed.notify_all();
    return id;
}

int UtilsPauseAndWaitForEnd(uint32_t taskId)
{
    using namespace host;
    Scheduler& s = TheScheduler();
    std::unique_lock<std::mutex> lock(s.mutex);
    auto it = s.tasks.find(taskId);
    if (it == s.tasks.end()) {
        return -1;
    }
    it->second.paused = true;
    s.changed.wait(lock, [&] {
        auto found = s.tasks.find(taskId);
        return found == s.tasks.end() || !found->second.running;
    });
    return 0;
}

int UtilsUnregisterTask(uint32_t taskId)
{
    using namespace host;
    Scheduler& s = TheScheduler();
    std::unique_lock<std::mutex> lock(s.mutex);
    auto it = s.tasks.find(taskId);
    if (it == s.tasks.end()) {
        return -1;
    }
    it->second.paused = true;
    s.changed.wait(lock, [&] {
        auto found = s.tasks.find(taskId);
        return found == s.tasks.end() || !found->second.running;
    });
    s.tasks.erase(taskId);
    s.changed.notify_all();
    return 0;
}
