// CPU pacing: a thread that reports its loop through UtilsCoolingSuggestCpu is
// kept under a share of one core. Each thread measures its own CPU time over
// windows of at least 20 ms of wall time and sleeps off any excess at the end
// of a window. Between window ends a call reads only the vDSO monotonic
// clock, so it costs no system call. The pacing value is not used: the
// ceiling alone decides.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "host_control.h"
#include "platform/host_services.h"

namespace host {
namespace {

constexpr int64_t kWindowNs = 20 * 1000 * 1000;
constexpr int64_t kMaxSleepNs = 1000 * 1000 * 1000;

std::atomic<int> g_ceiling{25};

int64_t Now(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Window {
    bool started = false;
    int64_t wallStart = 0;
    int64_t cpuStart = 0;
};

thread_local Window t_window;

}  // namespace

void SetCpuCeiling(int percent)
{
    g_ceiling.store(percent);
}

int GetCpuCeiling()
{
    return g_ceiling.load();
}

}  // namespace host

int64_t UtilsGetTid()
{
    return static_cast<int64_t>(syscall(SYS_gettid));
}

int UtilsCoolingSuggestCpu(int64_t, int32_t)
{
    using namespace host;
    int ceiling = g_ceiling.load(std::memory_order_relaxed);
    if (ceiling >= 100) {
        return 0;
    }
    Window& w = t_window;
    int64_t wall = Now(CLOCK_MONOTONIC);
    if (!w.started) {
        w = {true, wall, Now(CLOCK_THREAD_CPUTIME_ID)};
        return 0;
    }
    int64_t elapsed = wall - w.wallStart;
    if (elapsed < kWindowNs) {
        return 0;
    }
    int64_t cpu = Now(CLOCK_THREAD_CPUTIME_ID);
    int64_t used = cpu - w.cpuStart;
    int64_t needed = ceiling <= 0 ? kMaxSleepNs : used * 100 / ceiling - elapsed;
    if (needed > 0) {
        if (needed > kMaxSleepNs) {
            needed = kMaxSleepNs;
        }
        struct timespec pause = {static_cast<time_t>(needed / 1000000000), static_cast<long>(needed % 1000000000)};
        nanosleep(&pause, nullptr);
        wall = Now(CLOCK_MONOTONIC);
    }
    w.wallStart = wall;
    w.cpuStart = cpu;
    return 0;
}
