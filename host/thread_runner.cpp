// The host thread runner: one real thread per CreateHipsThreadEx, calling its
// routine until the routine returns non-zero or the thread is stopped, with
// the period read as a pause in microseconds between calls.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host_control.h"
#include "host_speed.h"
#include "platform/host_services.h"

namespace host {
namespace {

struct RunnerThread {
    HipsThreadRoutine routine;
    void* context;
    int periodUs;
    std::string name;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopRequested = false;
    std::thread thread;
};

std::mutex g_hookMutex;
std::function<bool(const std::string&)> g_createHook;

void RunLoop(RunnerThread* t)
{
    pthread_setname_np(pthread_self(), t->name.substr(0, 15).c_str());
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(t->mutex);
            if (t->stopRequested) {
                return;
            }
        }
        if (t->routine(t->context) != 0) {
            return;
        }
        std::unique_lock<std::mutex> lock(t->mutex);
        if (t->periodUs > 0) {
            t->wake.wait_for(lock, ScaledPause(t->periodUs), [t] { return t->stopRequested; });
        }
        if (t->stopRequested) {
            return;
        }
    }
}

}  // namespace

void SetThreadCreateHook(std::function<bool(const std::string& name)> fail)
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_createHook = std::move(fail);
}

}  // namespace host

uint64_t CreateHipsThreadEx(HipsThreadRoutine routine, void* context, int period, const char* name)
{
    using namespace host;
    std::string threadName = name != nullptr ? name : "";
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        if (g_createHook && g_createHook(threadName)) {
            return 0;
        }
    }
    if (routine == nullptr) {
        return 0;
    }
    auto* t = new RunnerThread{routine, context, period, threadName, {}, {}, false, {}};
    try {
        t->thread = std::thread(RunLoop, t);
    } catch (...) {
        delete t;
        return 0;
    }
    return reinterpret_cast<uint64_t>(t);
}

int StopHipsThreadEx(uint64_t handle)
{
    using namespace host;
    auto* t = reinterpret_cast<RunnerThread*>(handle);
    if (t == nullptr) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        t->stopRequested = true;
    }
    t->wake.notify_all();
    if (t->thread.get_id() == std::this_thread::get_id()) {
        // Stopped from its own routine: the loop ends after this call; the
        // record is left to the process rather than freed under the thread.
        t->thread.detach();
        return 0;
    }
    t->thread.join();
    delete t;
    return 0;
}
