// zedo config: reads, writes and lists keys of a sectioned settings file.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame.h"
#include "utils/config/config.h"

namespace {

constexpr char kNegativeMark[] = "\x01neg:";

bool IsNegativeNumber(const char* arg)
{
    if (arg[0] != '-' || arg[1] == '\0') {
        return false;
    }
    for (const char* c = arg + 1; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
    }
    return true;
}

// A negative number ("set-int FILE S K -5") is a value, not an option: it is
// hidden from the option parser and restored afterwards.
std::vector<std::string> HideNegativeNumbers(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        args.push_back(i > 0 && IsNegativeNumber(argv[i]) ? kNegativeMark + std::string(argv[i]) : argv[i]);
    }
    return args;
}

void RestoreNegativeNumbers(std::vector<std::string>& positional)
{
    const size_t markLength = strlen(kNegativeMark);
    for (std::string& arg : positional) {
        if (arg.compare(0, markLength, kNegativeMark) == 0) {
            arg.erase(0, markLength);
        }
    }
}

int ConfigMain(int argc, char** argv)
{
    zedo::ArgParser parser("zedo config get|get-int FILE SECTION KEY | set|set-int FILE SECTION KEY VALUE | list FILE",
                           "get, get-int: print the value and a line feed; exit 1 when not found (get-int:\n"
                           "also when the value does not start with an integer).\n"
                           "set, set-int: rewrite the file with the key set; exit 1 on failure.\n"
                           "list: print <section>\\t<key> for every key line, in file order; exit 1 when\n"
                           "the file cannot be opened. Put \"--\" before a value that starts with \"-\"\n"
                           "(negative integers need none).");
    std::vector<std::string> args = HideNegativeNumbers(argc, argv);
    std::vector<char*> pointers;
    for (std::string& arg : args) {
        pointers.push_back(&arg[0]);
    }
    std::vector<std::string> positional;
    int parsed = parser.Parse(argc, pointers.data(), &positional);
    if (parsed >= 0) {
        return parsed;
    }
    RestoreNegativeNumbers(positional);
    if (positional.empty()) {
        return parser.UsageError("expected an action: get, get-int, set, set-int or list");
    }
    const std::string& action = positional[0];
    if (action == "list") {
        if (positional.size() != 2) {
            return parser.UsageError("list takes FILE");
        }
        ConfigKeyList keys;
        if (!ListConfigKeys(positional[1], keys)) {
            return zedo::EXIT_NEGATIVE;
        }
        for (const auto& entry : keys) {
            printf("%s\t%s\n", entry.first.c_str(), entry.second.c_str());
        }
        return zedo::EXIT_OK;
    }
    if (action == "get" || action == "get-int") {
        if (positional.size() != 4) {
            return parser.UsageError(action + " takes FILE SECTION KEY");
        }
        if (action == "get") {
            std::string value;
            if (!ReadConfigString(positional[1], positional[2], positional[3], value)) {
                return zedo::EXIT_NEGATIVE;
            }
            printf("%s\n", value.c_str());
            return zedo::EXIT_OK;
        }
        int32_t value = 0;
        if (!ReadConfigInt(positional[1], positional[2], positional[3], value)) {
            return zedo::EXIT_NEGATIVE;
        }
        printf("%d\n", value);
        return zedo::EXIT_OK;
    }
    if (action == "set" || action == "set-int") {
        if (positional.size() != 5) {
            return parser.UsageError(action + " takes FILE SECTION KEY VALUE");
        }
        if (action == "set") {
            return WriteConfigString(positional[1], positional[2], positional[3], positional[4]) ? zedo::EXIT_OK
                                                                                                 : zedo::EXIT_NEGATIVE;
        }
        long long value = 0;
        if (!zedo::ParseInteger(positional[4], INT32_MIN, INT32_MAX, value)) {
            return parser.UsageError("not a 32-bit integer: " + positional[4]);
        }
        return WriteConfigInt(positional[1], positional[2], positional[3], static_cast<int32_t>(value))
                   ? zedo::EXIT_OK
                   : zedo::EXIT_NEGATIVE;
    }
    return parser.UsageError("unknown action: " + action);
}

}  // namespace

static zedo::Registrar registrar{"config", "read, write and list keys of a settings file", ConfigMain};
