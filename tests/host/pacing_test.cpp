#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>

#include "host_control.h"
#include "platform/host_services.h"

namespace {

double Seconds(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Spins for the given CPU seconds, reporting to the pacing hint as a paced
// loop does; returns the wall time it took.
double PacedSpin(double cpuSeconds)
{
    int64_t tid = UtilsGetTid();
    double wallStart = Seconds(CLOCK_MONOTONIC);
    double cpuStart = Seconds(CLOCK_THREAD_CPUTIME_ID);
    volatile unsigned sink = 0;
    while (Seconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart < cpuSeconds) {
        for (int i = 0; i < 1000; ++i) {
            sink = sink + static_cast<unsigned>(i);
        }
        UtilsCoolingSuggestCpu(tid, 50000);
    }
    return Seconds(CLOCK_MONOTONIC) - wallStart;
}

// Times the calling thread gave up the CPU of its own accord (slept).
long VoluntarySwitches()
{
    struct rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

}  // namespace

TEST(Pacing, KeepsTheThreadUnderTheCeiling)
{
    host::SetCpuCeiling(25);
    double wall = PacedSpin(0.2);
    // 0.2 s of CPU at 25% needs 0.8 s of wall time; the last window is not
    // slept off before the loop ends.
    EXPECT_GE(wall, 0.65);
}

TEST(Pacing, CeilingOfOneHundredSwitchesItOff)
{
    host::SetCpuCeiling(100);
    long before = VoluntarySwitches();
    PacedSpin(0.1);
    EXPECT_LE(VoluntarySwitches() - before, 2) << "no pauses";
    host::SetCpuCeiling(25);
}
