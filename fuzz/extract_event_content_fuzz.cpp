// ExtractEventContent on arbitrary text: no crash, no sanitizer report, no
// exception out of it (an escaping one aborts the run); a content it gives
// is an object's text (the reader keeps comments, so a comment written
// before the object may come first), and the same text always gives the same
// content. The same text pushed twice through the repeat filter, with every
// earlier record expired, is queued exactly once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/basecomm/common/basecomm.h"
#include "common/basecomm/common/net_comm_base.h"
#include "common/basecomm/httpcomm/net_comm.h"
#include "host_control.h"

namespace {

time_t g_now = 1700000000;

time_t FuzzClock(time_t* out)
{
    if (out != nullptr) {
        *out = g_now;
    }
    return g_now;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        host::SetLogThreshold(3);
        SetRepeatFilterClock(FuzzClock);
        return BaseCommInit();
    }();
    if (!ready) {
        abort();
    }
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

    g_now += EVENT_REPEAT_WINDOW + 1;
    PruneEventContentTimes(nullptr);
    BaseCommStop();  // empties the queue
    PushMinuteLimitEventToSendQueue(1, message);
    PushMinuteLimitEventToSendQueue(2, message);
    if (TheNetComm().EventQueueSize() != (extracted ? 1u : 0u)) {
        abort();
    }
    return 0;
}
