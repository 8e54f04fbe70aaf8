/*
 * Loads the shared library with dlopen and fills an Interface with the addresses of its ten
 * functions, looked up by name with dlsym. DefaultLibraryPath chooses the file, Library::Load
 * opens it and ResolveAll fills the table. The handle stays open until the Library is destroyed,
 * so the function pointers in Interface must not be called after that object is gone.
 */
#include "library_api.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

#include "frame.h"

namespace zedo {
namespace {

// The symbol's address is cast to the function pointer type of target; a missing symbol leaves
// target null and is named on standard error.
template <typename Function>
bool Resolve(void* library, const char* name, Function& target)
{
    target = reinterpret_cast<Function>(dlsym(library, name));
    if (target == nullptr) {
        fprintf(stderr, "zedo %s: the library has no %s\n", CommandName().c_str(), name);
        return false;
    }
    return true;
}

bool ResolveAll(void* library, Interface& api)
{
    // The results are joined with &= instead of returning at the first miss, so that one run
    // reports every missing function.
    bool ok = true;
    ok &= Resolve(library, "BaseCommInit", api.baseCommInit);
    ok &= Resolve(library, "BaseCommStart", api.baseCommStart);
    ok &= Resolve(library, "BaseCommStop", api.baseCommStop);
    ok &= Resolve(library, "PushEventToSendQueue", api.pushEvent);
    ok &= Resolve(library, "PushMinuteLimitEventToSendQueue", api.pushMinuteLimitEvent);
    ok &= Resolve(library, "PushSyslogToSendQueue", api.pushSyslog);
    ok &= Resolve(library, "SyncHeartBeatStatus", api.syncHeartBeatStatus);
    ok &= Resolve(library, "SendControlMsg", api.sendControlMsg);
    ok &= Resolve(library, "_Z25RegisterControlMsgHandlerjPFvjPvS_ES_", api.registerControlMsgHandler);
    ok &= Resolve(library, "_Z27UnregisterControlMsgHandlerjPFvjPvS_E", api.unregisterControlMsgHandler);
    return ok;
}

}  // namespace

std::string DefaultLibraryPath()
{
    char self[4096];
    // readlink writes no terminating zero, so one byte is kept back and n sets the string's
    // length; n <= 0 (no /proc, an error) falls through to the bare SONAME.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
        std::string path(self, static_cast<size_t>(n));
        size_t slash = path.rfind('/');
        std::string beside = path.substr(0, slash == std::string::npos ? 0 : slash) + "/" ZEDO_LIBDIR_FROM_BINDIR "/" ZEDO_SONAME;
        if (access(beside.c_str(), R_OK) == 0) {
            return beside;
        }
    }
    // A name without a slash makes dlopen search the loader's paths.
    return ZEDO_SONAME;
}

Library::Library(const std::string& path) : path(path) {}

Library::~Library()
{
    if (handle != nullptr) {
        dlclose(handle);
    }
}

bool Library::Load(Interface& api)
{
    // RTLD_NOW binds every undefined symbol at load, so a missing dependency fails here rather
    // than at a later call; RTLD_LOCAL keeps the library's symbols out of the lookup for libraries
    // loaded later.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        fprintf(stderr, "zedo %s: cannot load %s: %s\n", CommandName().c_str(), path.c_str(), dlerror());
        return false;
    }
    return ResolveAll(handle, api);
}

}  // namespace zedo
