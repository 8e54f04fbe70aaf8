// The library as a host agent loads it: by path with dlopen, its ten
// interface functions resolved by name.
#ifndef ZEDO_TOOLS_ZEDO_LIBRARY_API_H
#define ZEDO_TOOLS_ZEDO_LIBRARY_API_H

#include <string>

#include "common/basecomm/common/basecomm.h"

namespace zedo {

struct Interface {
    bool (*baseCommInit)() = nullptr;
    bool (*baseCommStart)() = nullptr;
    void (*baseCommStop)() = nullptr;
    bool (*pushEvent)(unsigned int, const std::string&) = nullptr;
    void (*pushMinuteLimitEvent)(unsigned int, const std::string&) = nullptr;
    bool (*pushSyslog)(const std::string&) = nullptr;
    void (*syncHeartBeatStatus)() = nullptr;
    void (*sendControlMsg)(void*, void*) = nullptr;
    void (*registerControlMsgHandler)(unsigned int, ZedoControlMsgHandler, void*) = nullptr;
    void (*unregisterControlMsgHandler)(unsigned int, ZedoControlMsgHandler) = nullptr;
};

// The library by its SONAME: <directory of this program>/<libdir>/SONAME
// (the build tree, or an install under any prefix), else the loader's
// search (zedo's run path, then the system's directories).
std::string DefaultLibraryPath();

// The loaded library; closed when destroyed.
class Library {
public:
    explicit Library(const std::string& path);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    // False, with a message on standard error, when the library could not
    // be loaded or lacks one of the ten functions.
    bool Load(Interface& api);

private:
    std::string path;
    void* handle = nullptr;
};

}  // namespace zedo

#endif
