// zedo config: reads, writes and lists keys of a sectioned settings file.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame.h"
#include "host_control.h"
#include "platform/log.h"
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

int List(const std::string& operand)
{
    std::string path;
    if (!zedo::ReadablePath(operand, path)) {
        return zedo::ReportPath(zedo::EXIT_USAGE, operand, errno);
    }
    ConfigKeyList keys;
    if (!ListConfigKeys(path, keys)) {
        return zedo::ReportPath(zedo::EXIT_USAGE, operand, errno != 0 ? errno : EIO);
    }
    for (const auto& entry : keys) {
        printf("%s\t%s\n", entry.first.c_str(), entry.second.c_str());
    }
    return zedo::EXIT_OK;
}

int Get(bool integer, const std::string& operand, const std::string& section, const std::string& key)
{
    std::string path;
    if (!zedo::ReadablePath(operand, path)) {
        return zedo::ReportPath(zedo::EXIT_USAGE, operand, errno);
    }
    std::string value;
    if (!ReadConfigString(path, section, key, value)) {
        return zedo::Report(zedo::EXIT_NEGATIVE, "%s: no key %s in section [%s]", operand.c_str(), key.c_str(),
                            section.c_str());
    }
    if (!integer) {
        printf("%s\n", value.c_str());
        return zedo::EXIT_OK;
    }
    int32_t number = 0;
    if (!ReadConfigInt(path, section, key, number)) {
        return zedo::Report(zedo::EXIT_NEGATIVE, "%s: the value of %s in section [%s] does not start with an integer",
                            operand.c_str(), key.c_str(), section.c_str());
    }
    printf("%d\n", number);
    return zedo::EXIT_OK;
}

// A section or key as it is shown in a message: control characters
// escaped, so that a refused item cannot write a line of its own.
std::string Shown(const std::string& text)
{
    std::string shown;
    for (unsigned char c : text) {
        if (c == '\n') {
            shown += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            shown += escaped;
        } else {
            shown.push_back(static_cast<char>(c));
        }
    }
    return shown;
}

// A file that does not exist yet is created by the write; anything else in
// its place must be a readable regular file. An item that would change the
// file's structure is a negative answer (exit 1); a file that cannot be
// written is an I/O error (exit 2).
int Set(bool integer, const std::string& path, const std::string& section, const std::string& key,
        const std::string& value)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0 || errno != ENOENT) {
        std::string readable;
        if (!zedo::ReadablePath(path, readable)) {
            return zedo::ReportPath(zedo::EXIT_USAGE, path, errno);
        }
    }
    const char* fault = ConfigItemFault(section, key, value);
    if (fault != nullptr) {
        return zedo::Report(zedo::EXIT_NEGATIVE,
                            "%s: refused to set %s in section [%s]: %s (it could not be read back as written)",
                            path.c_str(), Shown(key).c_str(), Shown(section).c_str(), fault);
    }
    // The library's error lines would repeat the one line below; they are
    // shown only when more than errors is asked for (-v, --log-level).
    // Where no error number says why, the library's first error line does
    // (a lock file it refused, with its owner).
    int threshold = host::GetLogThreshold();
    if (threshold >= LOG_ERROR) {
        host::SetLogThreshold(LOG_ERROR + 1);
    }
    host::LogCapture capture;
    errno = 0;
    bool written = integer ? WriteConfigInt(path, section, key, static_cast<int32_t>(strtol(value.c_str(), nullptr, 10)))
                           : WriteConfigString(path, section, key, value);
    int error = errno;
    host::SetLogThreshold(threshold);
    if (written) {
        return zedo::EXIT_OK;
    }
    std::string why = error != 0 ? strerror(error) : "the file could not be rewritten";
    if (error == 0) {
        for (const host::LogRecord& record : capture.Records()) {
            if (record.level >= LOG_ERROR) {
                why = Shown(record.message);
                break;
            }
        }
    }
    return zedo::Report(zedo::EXIT_USAGE, "%s: cannot set %s in section [%s]: %s", path.c_str(), Shown(key).c_str(),
                        Shown(section).c_str(), why.c_str());
}

int ConfigMain(int argc, char** argv)
{
    zedo::ArgParser parser("zedo config get|get-int FILE SECTION KEY | set|set-int FILE SECTION KEY VALUE | list FILE",
                           "get, get-int: print the value and a line feed; exit 1 when not found (get-int:\n"
                           "also when the value does not start with an integer).\n"
                           "set, set-int: rewrite the file with the key set (a missing FILE is created); exit 1\n"
                           "when the item is refused because it could not be read back as written (a line break\n"
                           "or zero byte, an empty or blank section or key, a key that starts with \"[\" or \"#\"\n"
                           "or holds \"=\", a section that holds \"]\", a line of 1,024 bytes or more).\n"
                           "list: print <section>\\t<key> for every key line, in file order.\n"
                           "FILE - reads standard input (get, get-int, list). A FILE that cannot be read\n"
                           "or written is an I/O error (exit 2). Put \"--\" before a value that starts with \"-\"\n"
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
        return List(positional[1]);
    }
    if (action == "get" || action == "get-int") {
        if (positional.size() != 4) {
            return parser.UsageError(action + " takes FILE SECTION KEY");
        }
        return Get(action == "get-int", positional[1], positional[2], positional[3]);
    }
    if (action == "set" || action == "set-int") {
        if (positional.size() != 5) {
            return parser.UsageError(action + " takes FILE SECTION KEY VALUE");
        }
        if (zedo::IsStandardInput(positional[1])) {
            return parser.UsageError(action + " rewrites FILE in place: standard input cannot be set");
        }
        long long number = 0;
        if (action == "set-int" && !zedo::ParseInteger(positional[4], INT32_MIN, INT32_MAX, number)) {
            return parser.UsageError("not a 32-bit integer: " + positional[4]);
        }
        return Set(action == "set-int", positional[1], positional[2], positional[3], positional[4]);
    }
    return parser.UsageError("unknown action: " + action);
}

}  // namespace

static zedo::Registrar registrar{"config", "read, write and list keys of a settings file", ConfigMain,
                                 zedo::ANSWER_COMMAND};
