// zedodozovud: the services the library calls in its host process.
//
// libzedodozovud.so leaves every name below undefined; the host program that
// links (or loads) it defines all of them, with exactly these signatures.
// The library is compiled against this very header, so a host built against
// it links. Each entry says what the library passes, what it needs back, and
// which of its threads call it:
//
//   controlling thread  the host thread that calls BaseCommInit, BaseCommStart
//                       and BaseCommStop (and the one that unloads the library)
//   push threads        any host thread that calls a push function
//   sending threads     "SendEventThread" and "SendSyslogThread", made through
//                       CreateHipsThreadEx; "BucketIncThread" calls only the
//                       logger
//   task thread         the scheduler's thread running "BaseCommTask"
//   utility callers     whichever host thread uses the file and host utilities
//                       built into the library, and "InotifyWatchThread"
//
// Rules for every service: it may be called from any of these threads at any
// time, also from two threads at once; it never calls back into the library
// (apart from the routines and callbacks handed to the thread runner and the
// scheduler, which run on threads of those services); it throws nothing.
//
// This is a C++ interface: std::string and std::map cross it, so the host
// must be built with the same compiler and standard library as the library.
//
// Where the definitions must be visible. The library finds these names in
// the process's global scope when it is loaded:
//   - every declaration here has default visibility (ZEDODOZOVUD_HOST_SERVICE),
//     so a host compiled with -fvisibility=hidden still exports its
//     definitions, provided it includes this header where it defines them;
//   - a host program that links the library (-lzedodozovud) needs nothing
//     more: the linker exports from the executable what the library uses;
//   - a host program that loads the library with dlopen must export the
//     services from its executable itself, or dlopen fails with "undefined
//     symbol": link it with -rdynamic (every global symbol), or with
//     -Wl,--dynamic-list=FILE naming just these (C++ names in an extern
//     "C++" block of the list); services defined in a shared library of
//     the host are exported already, provided it is loaded with RTLD_GLOBAL
//     or linked to the program.
#ifndef ZEDODOZOVUD_HOST_SERVICES_H
#define ZEDODOZOVUD_HOST_SERVICES_H

#include <sys/time.h>

#include <cstdint>
#include <map>
#include <string>

#define ZEDODOZOVUD_HOST_SERVICE __attribute__((visibility("default")))

// ---- Logger ----------------------------------------------------------------
// Every log line of the library is one call:
//   kind      always 2
//   flags     always 0
//   level     0 debug, 1 info, 2 error
//   module    "basecomm", "file", "config" or "bytebuffer"
//   sourcePath, line   where the message comes from, e.g.
//             "src/common/basecomm/common/basecomm", 212
//   reserved  always 0
//   format    printf format of one short sentence, values as [name=value]
// Needs back: nothing (the result is ignored). The call must return
// promptly: it may be made while the caller holds one of its own locks.
// Called by: every thread listed above.
ZEDODOZOVUD_HOST_SERVICE int LoggerWriteLog(int kind, int flags, int level, const char* module, const char* sourcePath, int line,
                   int reserved, const char* format, ...) __attribute__((format(printf, 8, 9)));

// ---- Thread runner ---------------------------------------------------------
// CreateHipsThreadEx starts a thread that calls routine(context) again and
// again, one call after the other, until the routine returns non-zero (the
// library returns -1) or StopHipsThreadEx stops it.
//   period    in microseconds: the pause the library asks for between the end
//             of one call and the start of the next. 1000000 (one second) for
//             the sending threads and "BucketIncThread" (the library expects
//             about one call a second from the bucket thread: it hands out one
//             send token per call); 0 (no pause) for "InotifyWatchThread" and
//             "SpoolSyncThread", whose routines wait on their own
//   name      "SendEventThread", "SendSyslogThread", "BucketIncThread",
//             "InotifyWatchThread", "SpoolSyncThread" (only with a spool)
// Needs back: a non-zero handle, or 0 when no thread was made (the library
// then logs its own error and fails the start).
// StopHipsThreadEx(handle) must return only once the routine is not running
// and will never be called again: the library frees what the routine uses
// right after. It may wait for one call of the routine to end; a call of a
// sending thread can last as long as one CKafkaClient::sendEvent. Its result
// is ignored.
// Called by: the controlling thread (BaseCommInit, BaseCommStart,
// BaseCommStop), and the utility callers that start and stop an inotify
// watcher.
typedef int (*HipsThreadRoutine)(void* context);
ZEDODOZOVUD_HOST_SERVICE uint64_t CreateHipsThreadEx(HipsThreadRoutine routine, void* context, int period, const char* name);
ZEDODOZOVUD_HOST_SERVICE int StopHipsThreadEx(uint64_t handle);

// ---- Periodic-task scheduler -----------------------------------------------
// The library registers one task, "BaseCommTask", with kind 1, a null
// argument and the schedule {30, 60, 0, true}; how the scheduler reads the
// record is the host's choice, as long as the callback then runs
// periodically (read field by field as below: after 30 s, then every 60 s,
// without end). The callback runs on a thread of the scheduler and takes
// one of the library's locks; its result is ignored.
//   UtilsRegisterTask        needs back a non-zero id, or 0 on failure
//                            (BaseCommStart then fails)
//   UtilsPauseAndWaitForEnd  returns once the callback is not running and
//                            will not start again
//   UtilsUnregisterTask      the task is gone; its id is not used again
// Called by: the controlling thread (BaseCommStart, BaseCommStop), and the
// thread that unloads the library (static teardown removes a task left
// registered).
struct UtilsTaskSchedule {
    int64_t firstDelaySeconds;  // seconds from the registration to the first call
    int64_t intervalSeconds;    // seconds from one call to the next
    int64_t maxRuns;            // a number of calls, 0: no limit
    bool enabled;               // false: registered, but not called
};
typedef int (*UtilsTaskCallback)(void* argument);
ZEDODOZOVUD_HOST_SERVICE uint32_t UtilsRegisterTask(int kind, UtilsTaskCallback callback, void* argument, const std::string& name,
                           UtilsTaskSchedule schedule);
ZEDODOZOVUD_HOST_SERVICE int UtilsPauseAndWaitForEnd(uint32_t taskId);
ZEDODOZOVUD_HOST_SERVICE int UtilsUnregisterTask(uint32_t taskId);

// ---- CPU pacing ------------------------------------------------------------
// Long loops take their thread's id once with UtilsGetTid and report their
// progress with UtilsCoolingSuggestCpu(id, value); the call may pause the
// calling thread to keep it under the host's CPU budget. The value is a
// weight of the work done since the previous report, not a time: how long,
// if at all, a value pauses the thread is the host's choice. Values: 50000
// per block of up to 4096 bytes read from a stream, 50 or 800000 at the end
// of a watch-thread cycle (idle or busy), 50 per process and 3000 per
// descriptor in process scans, 5000 per socket-table line. Results: the id
// is passed back unchanged; the pacing result is ignored.
// Called by: the utility callers and "InotifyWatchThread".
ZEDODOZOVUD_HOST_SERVICE int64_t UtilsGetTid();
ZEDODOZOVUD_HOST_SERVICE int UtilsCoolingSuggestCpu(int64_t threadId, int32_t value);

// ---- Event conversion --------------------------------------------------------
// Called by: the sending thread of events ("SendEventThread"), once or a few
// times per event converted.
//
// UTC time text (as it stands in an event) to seconds and microseconds since
// the epoch. The library passes a zeroed struct and needs back true with the
// time filled, or false when the text is not a time (the event is refused).
ZEDODOZOVUD_HOST_SERVICE bool UtilsGetTimevalByUtcTimeString(const std::string& text, struct timeval* value);
// Agent settings by name: "productname", "producttype", "nodemgrip" (the
// event is refused without them); "spooldir" and "spoolmaxbytes", read at
// BaseCommInit and BaseCommStart (no spool without "spooldir"). Needs back
// true with the value, or false when the agent has none.
ZEDODOZOVUD_HOST_SERVICE bool GetAgentStringConfig(const std::string& key, std::string& value);
// The agent's form of a user name; any string is acceptable back.
ZEDODOZOVUD_HOST_SERVICE std::string NormalizeUserName(const std::string& name);

// ---- Message-queue proxy -----------------------------------------------------
// The library passes an empty string and needs back true with the proxy's
// address (an IP address as text) in ip, or false when the agent has none
// (BaseCommStart then fails). Called by: the controlling thread, in
// BaseCommStart.
ZEDODOZOVUD_HOST_SERVICE bool GetMqProxyIp(std::string& ip);

// ---- Log follower ------------------------------------------------------------
// Called by: the thread that follows a log file with the library's log
// watcher, when it looks for rotated copies.
//
// True when the file exists and may be read.
ZEDODOZOVUD_HOST_SERVICE bool AccessFile(const std::string& path);

// ---- Kafka producer client -------------------------------------------------
// Results of CKafkaClient::sendEvent. Any other non-zero value counts as
// KAFKA_SEND_RETRY.
constexpr int KAFKA_SEND_OK = 0;       // accepted for delivery (acknowledged, with waitForDelivery 1)
constexpr int KAFKA_SEND_RETRY = 1;    // not delivered, may succeed later (broker down, timeout, queue full)
constexpr int KAFKA_SEND_REFUSED = 2;  // refused for good: this message can never be delivered (too large, invalid)

// The host defines every member of this class. Layout: the object is a
// virtual table pointer and the one pointer impl, nothing more; the library
// allocates it with new (std::nothrow) from this declaration and deletes it
// through the virtual destructor, so the host's definition must keep these
// members exactly and put its state behind impl (struct Impl is the host's
// own).
//
// Life of a client, all on the controlling thread unless said otherwise:
//   BaseCommStart   GetMqProxyIp, then new CKafkaClient(ip, 32018,
//                   "topic_tav_nmlog_os"), then initProducer(empty map); a
//                   client is never reused across starts: the next start
//                   deletes the previous one after making its own.
//   sending         sendEvent(topic, message, 0, 1) from "SendEventThread"
//                   and "SendSyslogThread", concurrently, without a lock.
//   BaseCommStop    closeProducer(), once both sending threads have stopped.
//   next start, or unload (on the thread that unloads the library)
//                   the destructor, which must release whatever is left,
//                   closed or not.
class ZEDODOZOVUD_HOST_SERVICE CKafkaClient {
public:
    // host: the proxy's address; port: 32018; topic: "topic_tav_nmlog_os".
    // Must not fail (nothing of the outcome is read); report problems from
    // initProducer.
    CKafkaClient(const std::string& host, int port, const std::string& topic);
    virtual ~CKafkaClient();

    // Needs back 0 when the producer is ready to publish, non-zero otherwise
    // (BaseCommStart then fails). The library passes an empty map: the
    // client's own defaults apply.
    int initProducer(const std::map<std::string, std::string>& settings);

    // Publishes message (an event envelope or a syslog line) to topic. The
    // library passes partition 0 and waitForDelivery 1, and needs back:
    //   KAFKA_SEND_OK       the broker has acknowledged the message;
    //   KAFKA_SEND_RETRY    not delivered and never delivered later behind
    //                       the caller's back; the library keeps the message
    //                       at the head of its queue and sends it again;
    //   KAFKA_SEND_REFUSED  this message can never be delivered; the library
    //                       discards it and logs an error.
    // The call should be bounded in time: BaseCommStop waits for a send in
    // progress.
    int sendEvent(const std::string& topic, const std::string& message, int partition, int waitForDelivery);

    // Stops the producer (a bounded flush of what it still holds is the
    // client's choice); no result is read.
    void closeProducer();

    CKafkaClient(const CKafkaClient&) = delete;
    CKafkaClient& operator=(const CKafkaClient&) = delete;

private:
    struct Impl;
    Impl* impl;
};

#endif
