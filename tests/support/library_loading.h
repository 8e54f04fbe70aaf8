// The built library as a host loads it with dlopen: its path, its exported
// functions by name, and whether it is still mapped.
#ifndef ZEDO_TESTS_SUPPORT_LIBRARY_LOADING_H
#define ZEDO_TESTS_SUPPORT_LIBRARY_LOADING_H

#include <dlfcn.h>

#include <string>

namespace testsupport {

inline const std::string& LibraryPath()
{
    static const std::string path = std::string(ZEDO_BUILD_DIR) + "/lib/libzedodozovud.so";
    return path;
}

template <typename Function>
Function Symbol(void* library, const char* name)
{
    return reinterpret_cast<Function>(dlsym(library, name));
}

// True while the library is mapped in this process (a load that only looks).
inline bool StillLoaded()
{
    void* handle = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

}  // namespace testsupport

#endif
