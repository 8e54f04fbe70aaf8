// zedo: drives every part of the library the way a host agent would.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "frame.h"
#include "host_control.h"

#ifndef ZEDO_VERSION
#error "ZEDO_VERSION comes from the build (the project version)"
#endif

namespace {

// The commands whose default log threshold is the given one, as "a, b and c",
// taken from the registry so that the usage never drifts from the defaults.
std::string CommandsLoggingAt(int threshold)
{
    std::vector<const char*> names;
    for (const zedo::Subcommand& s : zedo::Subcommands()) {
        if (s.defaults.logThreshold == threshold) {
            names.push_back(s.name);
        }
    }
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        text += i == 0 ? "" : (i + 1 == names.size() ? " and " : ", ");
        text += names[i];
    }
    return text;
}

void PrintUsage(FILE* out)
{
    fprintf(out, "usage: zedo [common options] <command> [options] [arguments]\n\ncommands:\n");
    for (const zedo::Subcommand& s : zedo::Subcommands()) {
        fprintf(out, "  %-10s %s\n", s.name, s.summary);
    }
    fprintf(out,
            "\n'zedo help <command>' or 'zedo <command> --help' describes a command.\n"
            "Common options (before or after the command): --log-level LEVEL, -v, -q, --config FILE,\n"
            "--set KEY=VALUE, --cpu-ceiling PERCENT. A FILE of - is standard input.\n"
            "%s log errors only by default;\n"
            "%s also log notices (info).\n"
            "-v shows one level more, -q one level less.\n"
            "Exit status: 0 success, 1 negative answer, 2 usage or I/O error (standard output that\n"
            "cannot be written included).\n",
            CommandsLoggingAt(2).c_str(), CommandsLoggingAt(1).c_str());
}

const zedo::Subcommand* FindCommand(const std::string& name)
{
    for (const zedo::Subcommand& s : zedo::Subcommands()) {
        if (name == s.name) {
            return &s;
        }
    }
    return nullptr;
}

int UnknownCommand(const std::string& name)
{
    fprintf(stderr, "zedo: unknown command: %s\n", name.c_str());
    PrintUsage(stderr);
    return zedo::EXIT_USAGE;
}

// zedo help [COMMAND]
int Help(int argc, char** argv)
{
    if (argc < 2) {
        PrintUsage(stdout);
        return zedo::EXIT_OK;
    }
    if (argc > 2) {
        fprintf(stderr, "zedo help: give one command\n");
        return zedo::EXIT_USAGE;
    }
    const zedo::Subcommand* command = FindCommand(argv[1]);
    if (command == nullptr) {
        return UnknownCommand(argv[1]);
    }
    std::string name = command->name;
    std::string option = "--help";
    char* args[] = {&name[0], &option[0], nullptr};
    return command->main(2, args);
}

int Run(int argc, char** argv)
{
    bool version = false;
    bool help = false;
    int first = zedo::ParseLeadingOptions(argc, argv, version, help);
    if (first < 0) {
        PrintUsage(stderr);
        return zedo::EXIT_USAGE;
    }
    if (version) {
        printf("zedo %s\n", ZEDO_VERSION);
        return zedo::EXIT_OK;
    }
    if (help) {
        PrintUsage(stdout);
        return zedo::EXIT_OK;
    }
    if (first >= argc) {
        PrintUsage(stderr);
        return zedo::EXIT_USAGE;
    }
    std::string command = argv[first];
    if (command == "help") {
        return Help(argc - first, argv + first);
    }
    const zedo::Subcommand* found = FindCommand(command);
    if (found == nullptr) {
        return UnknownCommand(command);
    }
    // A copy: a command of the command module replaces its registry entry
    // while it runs.
    const zedo::Subcommand s = *found;
    host::SetLogThreshold(s.defaults.logThreshold);
    host::SetCpuCeiling(s.defaults.cpuCeiling);
    // The library keeps its own exceptions in; one from the tool's own work
    // (memory, mostly) ends the command with a message instead of an abort.
    try {
        return s.main(argc - first, argv + first);
    } catch (const std::exception& e) {
        fprintf(stderr, "zedo %s: %s\n", s.name, e.what());
    }
    return zedo::EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv)
{
    return zedo::FinishOutput(Run(argc, argv));
}
