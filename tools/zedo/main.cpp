// zedo: drives every part of the library the way a host agent would.
#include <cstdio>
#include <cstring>
#include <string>

#include "frame.h"

namespace {

void PrintUsage(FILE* out)
{
    fprintf(out, "usage: zedo <command> [options] [arguments]\n\ncommands:\n");
    for (const zedo::Subcommand& s : zedo::Subcommands()) {
        fprintf(out, "  %-10s %s\n", s.name, s.summary);
    }
    fprintf(out, "\n'zedo <command> --help' describes a command.\n"
                 "Exit status: 0 success, 1 negative answer, 2 usage or I/O error.\n");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        PrintUsage(stderr);
        return zedo::EXIT_USAGE;
    }
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        PrintUsage(stdout);
        return zedo::EXIT_OK;
    }
    for (const zedo::Subcommand& s : zedo::Subcommands()) {
        if (command == s.name) {
            return s.main(argc - 1, argv + 1);
        }
    }
    fprintf(stderr, "zedo: unknown command: %s\n", command.c_str());
    PrintUsage(stderr);
    return zedo::EXIT_USAGE;
}
