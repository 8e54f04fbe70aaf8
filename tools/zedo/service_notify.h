// TEMPORARY STUB: replaced by the notification unit.
#ifndef ZEDO_TOOLS_ZEDO_SERVICE_NOTIFY_H
#define ZEDO_TOOLS_ZEDO_SERVICE_NOTIFY_H
#include <chrono>
#include <string>
namespace zedo {
class ServiceNotifier {
public:
    bool Enabled() const { return false; }
    void Ready(const std::string&) {}
    void Reloading() {}
    void Stopping() {}
    void Status(const std::string&) {}
    void WatchdogTick() {}
    std::chrono::microseconds WatchdogUsec() const { return std::chrono::microseconds(0); }
};
}
#endif
