// Socket-table text: one line through the splitter and both record parsers,
// and the whole input as an IPv4 and an IPv6 table.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host_control.h"
#include "utils/file/netstat.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    host::SetLogThreshold(3);
    host::SetCpuCeiling(100);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> parts;
    bool split = SplitSocketLine(text.c_str(), parts);
    if (parts.size() > SOCKET_LINE_PARTS || (split && parts.size() != SOCKET_LINE_PARTS)) {
        __builtin_trap();
    }
    SocketRecord record{};
    (void)ParseSocketLine(text.c_str(), SocketFamily::IPV4, record);
    (void)ParseSocketLine(text.c_str(), SocketFamily::IPV6, record);

    for (SocketFamily family : {SocketFamily::IPV4, SocketFamily::IPV6}) {
        FILE* stream = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        if (stream == nullptr) {
            continue;
        }
        std::vector<SocketRecord> records;
        WalkSocketTable(stream, family, records, nullptr);
        fclose(stream);
        for (const SocketRecord& r : records) {
            // Addresses are always one of the two text forms, never garbage.
            if (r.localIp.size() > 45 || r.remoteIp.size() > 45) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
