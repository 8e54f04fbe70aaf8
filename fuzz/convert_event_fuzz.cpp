// ConvertEventMessage on arbitrary text: no crash, no sanitizer report, no
// exception out of the adapter (an escaping one aborts the run), and an
// envelope that is always one line of JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/basecomm/common/eventadapter/openning.h"
#include "host_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        host::SetLogThreshold(3);  // messages are still formatted, just not written
        return true;
    }();
    (void)quiet;
    std::string message(reinterpret_cast<const char*>(data), size);
    std::string converted;
    if (ConvertEventMessage(message, converted)) {
        if (converted.empty() || converted.front() != '{' || converted.back() != '}' ||
            converted.find('\n') != std::string::npos) {
            abort();
        }
    }
    return 0;
}
