// TEMPORARY STUB: replaced by the health unit.
#ifndef ZEDO_TOOLS_ZEDO_AGENT_HEALTH_H
#define ZEDO_TOOLS_ZEDO_AGENT_HEALTH_H
#include <cstdint>
#include <string>
#include <vector>
namespace zedo {
struct HealthQueue { uint64_t queued = 0, published = 0, dropped = 0, spooledBytes = 0; };
struct HealthSource { std::string path; uint64_t offset = 0, size = 0, lag = 0; bool readable = true; };
struct HealthReport {
    std::string brokerAddress;
    bool brokerUp = false;
    HealthQueue event, syslog;
    std::vector<HealthSource> sources;
    std::vector<std::string> problems;
    long long uptimeSeconds = 0;
};
class HealthServer {
public:
    bool Open(const std::string&, std::string&) { return true; }
    void Publish(const HealthReport&) {}
    void Close() {}
};
}
#endif
