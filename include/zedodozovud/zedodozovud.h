// zedodozovud: the outbound communication library of a host security agent.
//
// A host loads libzedodozovud.so, calls BaseCommInit once, BaseCommStart when
// it is ready to send, pushes events (JSON text) and syslog lines from any of
// its threads, and calls BaseCommStop before it unloads the library. Init,
// start and stop are called from one controlling thread, one at a time.
//
// The library leaves the host agent's services undefined (logger, thread
// runner, task scheduler, CPU pacing, agent settings, message-queue proxy
// address and the CKafkaClient producer class); the host process supplies
// them.
//
// Eight functions have C linkage (plain names) although three of them take a
// std::string; the two control-message handler functions have C++ linkage.
// A host built against these declarations links against the exact names.
#ifndef ZEDODOZOVUD_ZEDODOZOVUD_H
#define ZEDODOZOVUD_ZEDODOZOVUD_H

#include <string>

#define ZEDODOZOVUD_API __attribute__((visibility("default")))

// Handler of a control message: message type, then two values of the message.
typedef void (*ZedoControlMsgHandler)(unsigned int msgType, void* first, void* second);

extern "C" {

// Sizes both send queues (2000 items each). False when a queue cannot be
// made ready; the call may be repeated.
ZEDODOZOVUD_API bool BaseCommInit();

// Registers the periodic task "BaseCommTask", starts the sending threads and
// brings the Kafka producer up through the message-queue proxy. False on any
// failure (the reason is logged).
ZEDODOZOVUD_API bool BaseCommStart();

// Stops the sending threads, discards what is still queued, closes the
// producer and removes the periodic task.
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
