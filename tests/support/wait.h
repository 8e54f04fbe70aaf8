// Polls a condition every millisecond until it holds or the limit passes.
#ifndef ZEDO_TESTS_SUPPORT_WAIT_H
#define ZEDO_TESTS_SUPPORT_WAIT_H

#include <chrono>
#include <thread>

namespace testsupport {

template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testsupport

#endif
