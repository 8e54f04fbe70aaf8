// Levels of the host logger and the helper every source file wraps in its
// own one-line macro with its module name and source path.
#ifndef ZEDO_PLATFORM_LOG_H
#define ZEDO_PLATFORM_LOG_H

#include "platform/host_services.h"

enum LogLevel { LOG_DEBUG = 0, LOG_INFO = 1, LOG_ERROR = 2 };

#define ZEDO_LOG(module, path, level, ...) LoggerWriteLog(2, 0, (level), (module), (path), __LINE__, 0, __VA_ARGS__)

#endif
