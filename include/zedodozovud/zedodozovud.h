// zedodozovud: the outbound communication library of a host security agent.
//
// A host loads libzedodozovud.so, calls BaseCommInit once, BaseCommStart when
// it is ready to send, pushes events (JSON text) and syslog lines from any of
// its threads, and calls BaseCommStop before it unloads the library.
//
// The library leaves the host agent's services undefined (logger, thread
// runner, task scheduler, CPU pacing, agent settings, message-queue proxy
// address and the CKafkaClient producer class); the host process defines
// them as <zedodozovud/host_services.h> declares them.
//
// A C++ interface. Eight functions have C linkage (plain names) although
// three of them take a std::string; the two control-message handler functions
// have C++ linkage. std::string crosses the boundary, so the host must be
// built with the same compiler and the same C++ standard library as the
// library (the C linkage gives plain names, not a C ABI).
//
// Life cycle. States down, calls across:
//
//   state        BaseCommInit       BaseCommStart         push               BaseCommStop
//   -----------  -----------------  --------------------  -----------------  ------------------
//   loaded       sizes the queues   starts threads and    refused: false     empties the queues;
//                (2000 items each)  producer, but every   (the minute-       stops nothing
//                -> initialised     push stays refused    limited push drops
//                                   until BaseCommInit    the event)
//   initialised  no change          registers the task,   queued; sent once  -> stopped
//                                   starts the threads    started
//                                   and the producer
//                                   -> started
//   started      no change          no second set of      queued and sent    -> stopped (see below)
//                                   threads: returns
//                                   true, logs at info
//   stopped      no change          starts again with a   accepted and       nothing more to do
//                                   new Kafka client      queued; sent after
//                                   -> started            the next start,
//                                                         discarded at unload
//
//   state        unload (dlclose or exit)
//   -----------  ---------------------------------------------------------------
//   loaded,      nothing to stop; a task left by a failed start is removed
//   initialised,
//   stopped
//   started      the missing BaseCommStop is done and logged (error), see below
//
// A failed BaseCommStart (no task, no thread, no proxy address, producer not
// ready; each logged) leaves nothing running but possibly its task, which the
// next BaseCommStart or BaseCommStop removes. What is still queued at
// BaseCommStop is discarded, not flushed, unless the agent setting
// "spooldir" names a spool directory: then the queues are kept on disk and
// the next BaseCommInit or BaseCommStart, in this process or a later one,
// queues them again ahead of new pushes (see the README).
//
// Unloading (dlclose of the last handle, or the process's exit) in the
// started state, without BaseCommStop, is a fault of the host that the
// library survives: as it is unloaded it does the missing stop itself
// (threads stopped, queues discarded or kept in the spool, producer
// closed, task removed) and
// logs "Unloaded without BaseCommStop, stopping the library now." at error
// level. The stop then runs in the unloading thread, inside dlclose or
// exit, and takes as long as BaseCommStop; call BaseCommStop first. In any
// other state unloading logs nothing (a task left by a failed start is
// removed).
//
// Linking and loading. A host that links the library (pkg-config
// zedodozovud, or the CMake target zedodozovud::zedodozovud) and is
// installed outside the system's library directories finds it at run time
// only through a run path (-Wl,-rpath,$(pkg-config --variable=libdir
// zedodozovud)), LD_LIBRARY_PATH, or the loader's configuration (ldconfig).
// A host that loads it with dlopen opens it by its SONAME,
// libzedodozovud.so.<MAJOR> (the file without a version is a development
// link, absent from a runtime install), and exports the host services from
// its executable: see <zedodozovud/host_services.h>.
//
// How long BaseCommStop takes: it stops the three threads and waits for the
// pass each is in, then closes the producer. A sending thread may be inside
// CKafkaClient::sendEvent (bounded by the client: with the host stand-in, its
// message timeout plus 2 s, 7 s by default) or in the one-second wait for a
// send token; the two senders run side by side, so this part is the longer
// of the two. CKafkaClient::closeProducer then flushes within its own bound
// (5 s with the stand-in). In all: at most about the client's send bound
// plus its close bound (12 s with the stand-in's defaults), and well under a
// second when nothing is being sent.
//
// Threads. Push functions may be called from any number of host threads at
// once, in any state, and never block on a send. BaseCommInit,
// BaseCommStart and BaseCommStop are called from one controlling thread,
// one at a time, never from a callback of the library's own threads. The
// library's threads are made by the host's CreateHipsThreadEx and its
// periodic task runs on the host's scheduler; <zedodozovud/host_services.h>
// says which of them calls which service.
#ifndef ZEDODOZOVUD_ZEDODOZOVUD_H
#define ZEDODOZOVUD_ZEDODOZOVUD_H

#include <string>

// The version of this interface; the library's SONAME is
// libzedodozovud.so.<MAJOR>, its ten functions carry the symbol version
// ZEDODOZOVUD_1.0, and pkg-config reports MAJOR.MINOR.PATCH.
#define ZEDODOZOVUD_VERSION_MAJOR 1
#define ZEDODOZOVUD_VERSION_MINOR 0
#define ZEDODOZOVUD_VERSION_PATCH 0

#define ZEDODOZOVUD_API __attribute__((visibility("default")))

// Handler of a control message: message type, then two values of the message.
typedef void (*ZedoControlMsgHandler)(unsigned int msgType, void* first, void* second);

extern "C" {

// Sizes both send queues (2000 items each) and, with a spool, loads what it
// holds. False when a queue cannot be made ready; the call may be repeated.
ZEDODOZOVUD_API bool BaseCommInit();

// Registers the periodic task "BaseCommTask", starts the sending threads and
// brings the Kafka producer up through the message-queue proxy. False on any
// failure (the reason is logged).
ZEDODOZOVUD_API bool BaseCommStart();

// Stops the sending threads, discards what is still queued (keeps it, with
// a spool), closes the producer and removes the periodic task.
ZEDODOZOVUD_API void BaseCommStop();

// Queues an event for conversion and publication. False when eventId is 0,
// the message is empty, or the library is not initialised. A full queue
// drops its 400 oldest items to make room.
ZEDODOZOVUD_API bool PushEventToSendQueue(unsigned int eventId, const std::string& message);

// As PushEventToSendQueue, but an event whose "eventContent" equals that of
// an event let through within the last 60 seconds is dropped.
ZEDODOZOVUD_API void PushMinuteLimitEventToSendQueue(unsigned int eventId, const std::string& message);

// Queues a syslog line, published as it is. False when it is empty or the
// library is not initialised.
ZEDODOZOVUD_API bool PushSyslogToSendQueue(const std::string& message);

// Accepted; no effect.
ZEDODOZOVUD_API void SyncHeartBeatStatus();
ZEDODOZOVUD_API void SendControlMsg(void* first, void* second);

}  // extern "C"

// Accepted; no handler is stored or called.
ZEDODOZOVUD_API void RegisterControlMsgHandler(unsigned int msgType, ZedoControlMsgHandler handler, void* userData);
ZEDODOZOVUD_API void UnregisterControlMsgHandler(unsigned int msgType, ZedoControlMsgHandler handler);

#endif
