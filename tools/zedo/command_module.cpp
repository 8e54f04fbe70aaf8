// The commands of the command module, libzedo_commands.so: those that need
// the library's core, jsoncpp, the library itself or Kafka. zedo links none
// of these, so that its own commands (netstat, status...) start with no more
// than the utilities and the host stand-in.
//
// zedo registers a stand-in for each module command, with the summary and
// defaults the usage shows, so that neither the usage nor another command
// opens the module. Running one opens the module from the directory of
// libzedohost.so, where the build tree and every install put both (never a
// directory named by the environment or the current directory); the
// module's own registrations then take the stand-ins' places, and must
// agree with them, or the module is not the one built with this zedo.
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "frame.h"

namespace zedo {
namespace {

const char* const COMMAND_MODULE_FILE = "libzedo_commands.so";
const char* const HOST_LIBRARY_SONAME = "libzedohost.so";

struct ModuleCommand {
    const char* name;
    const char* summary;
    Defaults defaults;
};

const ModuleCommand MODULE_COMMANDS[] = {
    {"agent", "the long-running agent: follow logs and publish them (a service)", AGENT_COMMAND},
    {"broker", "run the embedded Kafka behind the proxy stand-in until interrupted", AGENT_COMMAND},
    {"convert", "pushed events to the envelopes that would be published", ANSWER_COMMAND},
    {"health", "ask the running agent how it is doing", ANSWER_COMMAND},
    {"run", "act as the host agent: push events, syslog lines or a followed log to Kafka", AGENT_COMMAND},
};

// <directory of libzedohost.so>/libzedo_commands.so, or empty when the host
// stand-in's place cannot be told.
std::string CommandModulePath()
{
    void* host = dlopen(HOST_LIBRARY_SONAME, RTLD_LAZY | RTLD_NOLOAD);
    link_map* map = nullptr;
    std::string path;
    if (host != nullptr && dlinfo(host, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
        path = map->l_name;
    }
    if (host != nullptr) {
        dlclose(host);  // drops the reference NOLOAD took; zedo still needs it
    }
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1) + COMMAND_MODULE_FILE;
}

// Opens the module once; it stays loaded, as the commands' threads may
// outlive their main.
bool OpenCommandModule(const std::string& command, std::string& path)
{
    static void* handle = nullptr;
    path = CommandModulePath();
    if (handle != nullptr) {
        return true;
    }
    if (path.empty()) {
        fprintf(stderr, "zedo %s: cannot load the command module: %s not found among the loaded libraries\n",
                command.c_str(), HOST_LIBRARY_SONAME);
        return false;
    }
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();  // names the path
        fprintf(stderr, "zedo %s: cannot load the command module: %s\n", command.c_str(),
                reason != nullptr ? reason : path.c_str());
        return false;
    }
    return true;
}

bool Agrees(const Subcommand& loaded, const ModuleCommand& standIn)
{
    return strcmp(loaded.summary, standIn.summary) == 0 &&
           loaded.defaults.logThreshold == standIn.defaults.logThreshold &&
           loaded.defaults.cpuCeiling == standIn.defaults.cpuCeiling;
}

int RunFromModule(int argc, char** argv)
{
    const std::string name = argv[0];
    const ModuleCommand* standIn = nullptr;
    for (const ModuleCommand& c : MODULE_COMMANDS) {
        if (name == c.name) {
            standIn = &c;
        }
    }
    std::string path;
    if (standIn == nullptr || !OpenCommandModule(name, path)) {
        return EXIT_USAGE;
    }
    int (*main)(int, char**) = nullptr;
    for (const Subcommand& s : Subcommands()) {
        if (name == s.name && s.main != &RunFromModule && Agrees(s, *standIn)) {
            main = s.main;
        }
    }
    if (main == nullptr) {
        fprintf(stderr, "zedo %s: the command module was not built with this zedo: %s\n", name.c_str(),
                path.c_str());
        return EXIT_USAGE;
    }
    return main(argc, argv);
}

struct StandIns {
    StandIns()
    {
        for (const ModuleCommand& c : MODULE_COMMANDS) {
            Registrar(c.name, c.summary, &RunFromModule, c.defaults);
        }
    }
} standIns;

}  // namespace
}  // namespace zedo
