// The speed factor shared by the thread runner and the scheduler.
#ifndef ZEDO_HOST_HOST_SPEED_H
#define ZEDO_HOST_HOST_SPEED_H

#include <chrono>

namespace host {

// A pause of the given real microseconds, divided by the speed factor.
std::chrono::microseconds ScaledPause(int64_t microseconds);

}  // namespace host

#endif
