// ExtractEventContent on arbitrary text: no crash, no sanitizer report, no
// exception out of it (an escaping one aborts the run); a content it gives
// is an object's text (the reader keeps comments, so a comment written
// before the object may come first), and the same text always gives the same
// content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/basecomm/common/basecomm.h"
#include "host_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        host::SetLogThreshold(3);
        return true;
    }();
    (void)quiet;
    const std::string message(reinterpret_cast<const char*>(data), size);
    std::string first;
    std::string second;
    const bool extracted = ExtractEventContent(message, first);
    if (extracted != ExtractEventContent(message, second)) {
        abort();
    }
    if (extracted && (first != second || first.empty() || (first.front() != '{' && first.front() != '/'))) {
        abort();
    }
    return 0;
}
