// Services of the host agent that the library calls. They are declared here
// and defined by the host process (our stand-in lives in host/); the shared
// library leaves every one of these names undefined.
#ifndef ZEDO_PLATFORM_HOST_SERVICES_H
#define ZEDO_PLATFORM_HOST_SERVICES_H

#include <sys/time.h>

#include <cstdint>
#include <string>

// Logger. Arguments: 2, 0, level (0 debug, 1 info, 2 error), module, source
// path, source line, 0, printf format and its arguments. Callable from any
// thread, also while the caller holds its own locks. The result is not used.
int LoggerWriteLog(int kind, int flags, int level, const char* module, const char* sourcePath,
                   int line, int reserved, const char* format, ...)
    __attribute__((format(printf, 8, 9)));

// Thread runner. The routine is called with the context again and again on a
// new thread, paced by the period, until it returns non-zero or the thread is
// stopped. Returns 0 on failure. StopHipsThreadEx returns once the routine is
// not running and will not be called again.
typedef int (*HipsThreadRoutine)(void* context);
uint64_t CreateHipsThreadEx(HipsThreadRoutine routine, void* context, int period, const char* name);
int StopHipsThreadEx(uint64_t handle);

// Periodic-task scheduler.
struct UtilsTaskSchedule {
    int64_t firstDelaySeconds;
    int64_t intervalSeconds;
    int64_t maxRuns;  // 0: no limit
    bool enabled;
};
typedef int (*UtilsTaskCallback)(void* argument);
uint32_t UtilsRegisterTask(int kind, UtilsTaskCallback callback, void* argument, const std::string& name,
                           UtilsTaskSchedule schedule);
// On return the callback is not running and does not start again.
int UtilsPauseAndWaitForEnd(uint32_t taskId);
int UtilsUnregisterTask(uint32_t taskId);

// CPU pacing: long-running loops report their progress; the call may pause
// the calling thread.
int64_t UtilsGetTid();
int UtilsCoolingSuggestCpu(int64_t threadId, int32_t value);

// UTC time text to seconds and microseconds since the epoch; the caller
// zeroes the struct. False when the text is not a time the agent accepts.
bool UtilsGetTimevalByUtcTimeString(const std::string& text, struct timeval* value);

// Agent settings ("productname", "producttype", "nodemgrip") and the address
// of the message-queue proxy.
bool GetAgentStringConfig(const std::string& key, std::string& value);
bool GetMqProxyIp(std::string& ip);

// The agent's form of a user name.
std::string NormalizeUserName(const std::string& name);

// True when the file exists and may be read.
bool AccessFile(const std::string& path);
// Runs a command line with the agent's privileges; up to outputSize - 1 bytes
// of its output land in output, zero-terminated. True when it exited with 0.
bool RunCmdInRoot(const std::string& command, int flags, char* output, int outputSize);

#endif
