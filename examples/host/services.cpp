// The host services of the example host: a logger to standard error, a
// std::thread runner, a one-thread scheduler, and fixed settings. Every
// function here may be called from any thread, at any time.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <zedodozovud/host_services.h>

#include "example_host.h"

namespace {

// Atomic because SetLogLevel and LoggerWriteLog may run on different threads. It starts at 1, so
// debug messages are dropped until the level is lowered.
std::atomic<int> g_logLevel{1};
// Serialises the writes to stderr so lines from different threads do not interleave.
std::mutex g_logMutex;

}  // namespace

void example::SetLogLevel(int level)
{
    g_logLevel.store(level);
}

// ---- Logger ----------------------------------------------------------------

int LoggerWriteLog(int, int, int level, const char* module, const char* sourcePath, int line, int,
                   const char* format, ...)
{
    // For example, after --quiet sets the level to 2, only messages of level 2 and above are
    // written.
    if (level < g_logLevel.load()) {
        return 0;
    }
    // Messages longer than 4,095 characters are cut short by vsnprintf, which always ends the text
    // with a terminating null.
    char message[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    static const char* const names[] = {"DEBUG", "INFO", "ERROR"};
    // Only levels 0 to 2 have names; any other level prints as "?".
    const char* name = level >= 0 && level <= 2 ? names[level] : "?";
    std::lock_guard<std::mutex> lock(g_logMutex);
    fprintf(stderr, "%s [%s] %s (%s:%d)\n", name, module, message, sourcePath, line);
    return 0;
}

// ---- Thread runner ---------------------------------------------------------
// One std::thread per routine. The period is a pause in microseconds between
// two calls; a stop cuts the pause short and waits for the call in progress.

namespace {

// Heap-allocated, and its address serves as the thread handle. Run holds mutex except while the
// routine runs.
struct Worker {
    HipsThreadRoutine routine;
    void* context;
    std::chrono::microseconds period;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;

    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stop) {
            lock.unlock();
            // The routine is called without the lock, so StopHipsThreadEx can set stop meanwhile.
            // It then waits only for this call to return.
            int result = routine(context);
            lock.lock();
            // A non-zero result ends the thread for good. The Worker stays allocated until
            // StopHipsThreadEx joins the thread.
            if (result != 0) {
                return;
            }
            // The predicate ends the pause early once stop is set. With a period of 0, the next
            // call follows at once unless a stop has been requested.
            wake.wait_for(lock, period, [this] { return stop; });
        }
    }
};

}  // namespace

uint64_t CreateHipsThreadEx(HipsThreadRoutine routine, void* context, int period, const char*)
{
    if (routine == nullptr) {
        return 0;
    }
    // A negative period is treated as 0. The initialiser follows the field order: routine,
    // context, period, mutex, wake, stop, thread.
    auto* worker = new Worker{routine, context, std::chrono::microseconds(period > 0 ? period : 0), {}, {}, false, {}};
    // std::thread throws system_error when no thread can be started. The caller then gets 0, which
    // is never a valid handle.
    try {
        worker->thread = std::thread(&Worker::Run, worker);
    } catch (const std::system_error&) {
        delete worker;
        return 0;
    }
    return reinterpret_cast<uint64_t>(worker);
}

int StopHipsThreadEx(uint64_t handle)
{
    auto* worker = reinterpret_cast<Worker*>(handle);
    if (worker == nullptr) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(worker->mutex);
        worker->stop = true;
    }
    worker->wake.notify_all();
    // A thread cannot join itself. Detaching lets it end on its own, and the Worker is not deleted
    // here because Run still uses it.
    if (worker->thread.get_id() == std::this_thread::get_id()) {
        worker->thread.detach();  // stopped from its own routine: it ends on return
        return 0;
    }
    worker->thread.join();
    delete worker;
    return 0;
}

// ---- Scheduler ---------------------------------------------------------------
// One thread calls each due task: first after firstDelaySeconds, then every
// intervalSeconds. It is never destroyed, since the library may remove its
// task while the process's static objects are going away.

namespace {

using Clock = std::chrono::steady_clock;

struct Task {
    UtilsTaskCallback callback;
    void* argument;
    std::chrono::seconds interval;
    Clock::time_point due;
    bool paused = false;
    bool running = false;
};

// Tasks are keyed by id in a std::map. Its nodes do not move, so a Task pointer stays valid while
// the lock is released. Ids start at 1, leaving 0 for failure.
struct Scheduler {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<uint32_t, Task> tasks;
    uint32_t lastId = 0;

    Scheduler() { std::thread(&Scheduler::Run, this).detach(); }

    // The first due, unpaused task in id order runs, so ties go to the lowest id. With nothing
    // due, the thread sleeps until the earliest due time, at most an hour, or until changed is
    // notified.
    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            Clock::time_point now = Clock::now();
            Clock::time_point next = now + std::chrono::hours(1);
            Task* due = nullptr;
            for (auto& entry : tasks) {
                if (entry.second.paused) {
                    continue;
                }
                if (entry.second.due <= now) {
                    due = &entry.second;
                    break;
                }
                next = std::min(next, entry.second.due);
            }
            if (due == nullptr) {
                changed.wait_until(lock, next);
                continue;
            }
            // The task stays in the map while it runs: it is erased only
            // once it is not running.
            due->running = true;
            // The lock is released for the callback, so the other functions can register, pause or
            // wait meanwhile. Unregistering waits until running is false, so due stays valid.
            lock.unlock();
            due->callback(due->argument);
            lock.lock();
            due->running = false;
            // The next due time is measured from the end of the call. With a 10 s interval and a 2
            // s callback, the runs start at 0 s, 12 s and 24 s.
            due->due = Clock::now() + due->interval;
            // Wakes any thread in UtilsPauseAndWaitForEnd or UtilsUnregisterTask that waits for
            // running to become false.
            changed.notify_all();
        }
    }
};

Scheduler& TheScheduler()
{
    // A function-local static is initialised once, even under concurrent first calls. The object
    // is never deleted.
    static Scheduler* scheduler = new Scheduler;
    return *scheduler;
}

}  // namespace

uint32_t UtilsRegisterTask(int, UtilsTaskCallback callback, void* argument, const std::string&,
                           UtilsTaskSchedule schedule)
{
    // Returns 0 for a null callback, a disabled schedule or an interval that is not positive.
    if (callback == nullptr || !schedule.enabled || schedule.intervalSeconds <= 0) {
        return 0;
    }
    Scheduler& scheduler = TheScheduler();
    std::lock_guard<std::mutex> lock(scheduler.mutex);
    uint32_t id = ++scheduler.lastId;
    // A firstDelaySeconds of 0 makes the task due at once. paused and running start false.
    scheduler.tasks[id] = Task{callback, argument, std::chrono::seconds(schedule.intervalSeconds),
                               Clock::now() + std::chrono::seconds(schedule.firstDelaySeconds)};
    scheduler.changed.notify_all();
    return id;
}

// Nothing in this file clears paused. The call returns once any run in progress has ended, and
// returns -1 for an unknown id.
int UtilsPauseAndWaitForEnd(uint32_t taskId)
{
    Scheduler& scheduler = TheScheduler();
    std::unique_lock<std::mutex> lock(scheduler.mutex);
    auto found = scheduler.tasks.find(taskId);
    if (found == scheduler.tasks.end()) {
        return -1;
    }
    found->second.paused = true;
    scheduler.changed.wait(lock, [&] { return !found->second.running; });
    return 0;
}

int UtilsUnregisterTask(uint32_t taskId)
{
    Scheduler& scheduler = TheScheduler();
    std::unique_lock<std::mutex> lock(scheduler.mutex);
    auto found = scheduler.tasks.find(taskId);
    if (found == scheduler.tasks.end()) {
        return -1;
    }
    // The entry is erased only after the scheduler thread has set running back to false.
    scheduler.changed.wait(lock, [&] { return !found->second.running; });
    scheduler.tasks.erase(found);
    scheduler.changed.notify_all();
    return 0;
}

// ---- CPU pacing: this host does not pace -------------------------------------

int64_t UtilsGetTid()
{
    // Returns the kernel's thread id, which differs from the pthread handle.
    return static_cast<int64_t>(syscall(SYS_gettid));
}

int UtilsCoolingSuggestCpu(int64_t, int32_t)
{
    return 0;
}

// ---- Settings, time text, users, files -------------------------------------

bool GetAgentStringConfig(const std::string& key, std::string& value)
{
    // Any other key returns false and leaves value unchanged.
    static const std::map<std::string, std::string> settings = {
        {"productname", "example-agent"}, {"producttype", "hids"}, {"nodemgrip", "192.0.2.10"}};
    auto found = settings.find(key);
    if (found == settings.end()) {
        return false;
    }
    value = found->second;
    return true;
}

bool GetMqProxyIp(std::string& ip)
{
    ip = "127.0.0.1";
    return true;
}

// "YYYY-MM-DDTHH:MM:SS" (or a blank for the T), an optional fraction and an
// optional "Z"; always UTC.
bool UtilsGetTimevalByUtcTimeString(const std::string& text, struct timeval* value)
{
    struct tm parts = {};
    char separator = 0;
    int consumed = 0;
    // %n stores the count only when all seven conversions succeed. The single character between
    // date and time must be 'T' or a blank.
    if (value == nullptr ||
        sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &separator,
               &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 7 ||
        (separator != 'T' && separator != ' ')) {
        return false;
    }
    const char* rest = text.c_str() + consumed;
    long micros = 0;
    if (*rest == '.') {
        long scale = 100000;
        // Each fraction digit is worth a tenth of the one before. ".25" gives 2 * 100000 + 5 *
        // 10000 = 250000 µs, and digits past the sixth add nothing because scale has reached 0.
        for (++rest; *rest >= '0' && *rest <= '9'; ++rest, scale /= 10) {
            micros += (*rest - '0') * scale;
        }
    }
    if (*rest == 'Z') {
        ++rest;
    }
    if (*rest != '\0') {
        return false;
    }
    // struct tm counts years from 1900 and months from 0. timegm reads the fields as UTC.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    value->tv_sec = timegm(&parts);
    value->tv_usec = micros;
    // tv_sec is written even when false is returned. A negative result, including timegm's -1, is
    // rejected.
    return value->tv_sec >= 0;
}

std::string NormalizeUserName(const std::string& name)
{
    // Spaces and tabs are trimmed from both ends. A name made only of them becomes empty.
    size_t first = name.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return name.substr(first, name.find_last_not_of(" \t") - first + 1);
}

bool AccessFile(const std::string& path)
{
    // access checks read permission against the process's real user and group ids.
    return access(path.c_str(), R_OK) == 0;
}

