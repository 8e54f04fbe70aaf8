/*
 * Keeps one process-wide speed factor, stored and read atomically, and divides every pause by it;
 * a factor of zero or below falls back to 1.
 */
#include "host_speed.h"

#include <atomic>

#include "host_control.h"

namespace host {
namespace {
std::atomic<double> g_speed{1.0};
}

void SetSpeedFactor(double factor)
{
    g_speed.store(factor > 0 ? factor : 1.0);
}

double GetSpeedFactor()
{
    return g_speed.load();
}

std::chrono::microseconds ScaledPause(int64_t microseconds)
{
    return std::chrono::microseconds(static_cast<int64_t>(static_cast<double>(microseconds) / g_speed.load()));
}

}  // namespace host
