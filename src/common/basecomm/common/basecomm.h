// The exported interface of the library and the process-wide objects behind
// it: the one transport object, the periodic task that prunes the repeat
// filter and reports the send counters, and the repeat filter of the
// minute-limited push, which records a 128-bit keyed digest of each content
// (see content_digest.h), about 64 bytes per distinct content.
//
// No exception leaves an exported function: one is logged at error level
// ("Caught an exception, the call fails.[function=..., reason=...]") and the
// call fails.
//
// Thread-safety: the push functions may be called from any thread; init,
// start and stop from one controlling thread, one at a time. The repeat map
// is touched only under its own mutex, never together with a queue's.
#ifndef ZEDO_COMMON_BASECOMM_COMMON_BASECOMM_H
#define ZEDO_COMMON_BASECOMM_COMMON_BASECOMM_H

#include <ctime>
#include <string>

#include "zedodozovud/zedodozovud.h"

namespace Common {
namespace BaseComm {
class NetComm;
}  // namespace BaseComm
}  // namespace Common

// Seconds within which a repeated event content is dropped.
constexpr time_t EVENT_REPEAT_WINDOW = 60;

// The compact JSON text of the event's "eventContent" object. False (and an
// error log) when the text is not a JSON object; false without a log when
// "eventContent" is missing or not an object.
bool ExtractEventContent(const std::string& message, std::string& out);

// Erases every repeat record older than the window (the periodic task
// calls it). The argument is not read; returns 0.
int PruneEventContentTimes(void* argument);

// Logs, at info level and only when something changed, what the send
// counters of both queues gained since the last report.
void ReportSendCounters();

// Callback of the periodic task "BaseCommTask": prunes the repeat filter,
// then reports the send counters. Returns 0.
int RunBaseCommTask(void* argument);

// The clock of the repeat filter; time() unless a test swaps it. Returns the
// clock that was in place.
using RepeatFilterClock = time_t (*)(time_t*);
RepeatFilterClock SetRepeatFilterClock(RepeatFilterClock clock);

// For tests: number of contents the repeat filter holds, and the transport.
size_t RepeatFilterSize();
Common::BaseComm::NetComm& TheNetComm();

#endif
