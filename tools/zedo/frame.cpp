/*
 * Builds the command-line frame every subcommand shares: an option table that is fed to
 * getopt_long, process-wide storage for the common options, a registry of subcommands kept sorted
 * by name, helpers for messages and exit codes, and readers for FILE operands. ParseLeadingOptions
 * and each ArgParser::Parse write into the same CommonOptions object, so options given before and
 * after the subcommand's name add up. Only Parse applies them, in the order log level, CPU
 * ceiling, settings, and it stops at the first failure. Report prefixes each message with the name
 * Parse took from argv[0]. File-level flags make sure a standard-output failure is reported at
 * most once.
 */
#include "frame.h"

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_control.h"
#include "utils/file/my_file.h"

namespace zedo {
namespace {

// Long options get codes from 256 up, beyond any char value, so a code from getopt_long maps
// straight back to a table index: the entry at index 3 gets 259.
constexpr int kLongOnlyBase = 256;
// Upper clamp in ApplyLogLevel, so a -q beyond this level changes nothing.
constexpr int kQuietestThreshold = 3;  // above error: nothing is written
// The only keys --set accepts; ApplySettings rejects any other key before calling
// host::SetAgentSetting, and its error message repeats this list, so the two must change together.
const char* const kSettingKeys[] = {"productname", "producttype",   "nodemgrip", "mqproxyip", "mqproxyport",
                                    "spooldir",    "spoolmaxbytes", "statedir",  "follow",    "statussocket",
                                    "journal",     "auth",          "maxopenfiles", "closeinactive"};

// The common options of the whole command line: those before the
// subcommand's name and those after it land in the same place.
struct CommonOptions {
    // Empty when --log-level was not given; the host's current threshold is then the base.
    std::string logLevel;
    // The counts of -v and of -q, summed over both parses; they move the threshold in opposite
    // directions.
    int verbose = 0;
    int quiet = 0;
    std::string configFile;
    // The raw KEY=VALUE texts in command-line order, so a later --set for a key is applied after
    // an earlier one.
    std::vector<std::string> settings;
    // Kept as text; it is checked only in ApplyCpuCeiling.
    std::string cpuCeiling;
};

// A function-local static, so the object exists before any parser touches it, whatever the order
// of static initialisation across files.
CommonOptions& Common()
{
    static CommonOptions common;
    return common;
}

std::string& CommandNameStorage()
{
    static std::string name = "zedo";
    return name;
}

// Registrar constructors run during the static initialisation of other files; the function-local
// static makes the vector exist by then.
std::vector<Subcommand>& Registry()
{
    static std::vector<Subcommand> registry;
    return registry;
}

using Option = ArgParser::Option;

// Each entry points into the Common() object, so whichever parser holds these options writes the
// same fields.
void AddCommonOptions(std::vector<Option>& options)
{
    CommonOptions& c = Common();
    options.push_back({0, "log-level", Option::VALUE, nullptr, &c.logLevel, nullptr, nullptr, "LEVEL",
                       "debug, info or error (the command's default: see 'zedo help')"});
    options.push_back({'v', "verbose", Option::COUNT, nullptr, nullptr, nullptr, &c.verbose, "",
                       "log one level more (repeatable)"});
    options.push_back({'q', "quiet", Option::COUNT, nullptr, nullptr, nullptr, &c.quiet, "",
                       "log one level less (repeatable)"});
    options.push_back({0, "config", Option::VALUE, nullptr, &c.configFile, nullptr, nullptr, "FILE",
                       "agent settings file (INI, section [agent]; - for standard input)"});
    options.push_back({0, "set", Option::REPEATED, nullptr, nullptr, &c.settings, nullptr, "KEY=VALUE",
                       "agent setting over the file and the defaults (productname, producttype, nodemgrip, "
                       "mqproxyip, mqproxyport, spooldir, spoolmaxbytes, statedir, follow, statussocket, journal, "
                       "auth)"});
    options.push_back({0, "cpu-ceiling", Option::VALUE, nullptr, &c.cpuCeiling, nullptr, nullptr, "PERCENT",
                       "CPU share of a paced loop, 1..100 percent of one core (100: no pacing)"});
}

// Gives the help column its text, e.g. "-v, --verbose", "--config" or "-h".
std::string OptionLabel(const Option& o)
{
    std::string label;
    if (o.shortName != 0) {
        label = std::string("-") + o.shortName;
    }
    if (!o.longName.empty()) {
        label += (label.empty() ? "--" : ", --") + o.longName;
    }
    return label;
}

// One getopt_long pass over argv[1..]. stopAtOperand: stop at the first
// operand (the subcommand's name) instead of collecting operands. Returns
// the index of the first operand, or -1 with error set.
int RunGetopt(const std::vector<Option>& options, int argc, char** argv, bool stopAtOperand, std::string& error)
{
    // "+" makes getopt stop at the first non-option, the subcommand's name, so the leading pass
    // leaves the subcommand's own options alone. A leading ":" silences getopt's messages and
    // makes it return ':' rather than '?' for a missing value.
    std::string shortOptions = stopAtOperand ? "+:" : ":";
    std::vector<struct option> longOptions;
    for (size_t i = 0; i < options.size(); ++i) {
        const Option& o = options[i];
        bool takesValue = o.kind == Option::VALUE || o.kind == Option::REPEATED;
        if (o.shortName != 0) {
            shortOptions += o.shortName;
            shortOptions += takesValue ? ":" : "";
        }
        if (!o.longName.empty()) {
            // The val field is 256 plus the table index, not the short letter, so an option that
            // has both names still resolves to its own entry.
            longOptions.push_back({o.longName.c_str(), takesValue ? required_argument : no_argument, nullptr,
                                   kLongOnlyBase + static_cast<int>(i)});
        }
    }
    // getopt_long needs an all-zero entry to end the table.
    longOptions.push_back({nullptr, 0, nullptr, 0});

    // Maps a getopt result back to its table entry: codes from 256 up are indices, and smaller
    // codes are short letters, searched one by one.
    auto find = [&](int code) -> const Option* {
        if (code >= kLongOnlyBase && code - kLongOnlyBase < static_cast<int>(options.size())) {
            return &options[static_cast<size_t>(code - kLongOnlyBase)];
        }
        for (const Option& o : options) {
            if (o.shortName != 0 && o.shortName == code) {
                return &o;
            }
        }
        return nullptr;
    };

    opterr = 0;
    optind = 0;  // glibc: start afresh, also after an earlier pass
    for (;;) {
        // Remembers where this step began, so an unknown long option can be named from argv
        // itself; optind 0 means no step yet, which makes argv[1] the start.
        int previous = optind == 0 ? 1 : optind;
        int code = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
        if (code == -1) {
            break;
        }
        if (code == '?' || code == ':') {
            // For a misused option, getopt sets optopt to the short letter, to the val code of a
            // known long option, or to 0 for an unknown long option.
            const Option* known = find(optopt);
            // Picks the name for the message: "--name" for a known long option, "-x" for a short
            // letter, and otherwise the raw argv word, such as "--colour=red".
            std::string name = known != nullptr && optopt >= kLongOnlyBase ? "--" + known->longName
                               : optopt != 0 && optopt < kLongOnlyBase ? std::string("-") + static_cast<char>(optopt)
                                                                       : std::string(argv[previous]);
            if (code == ':') {
                error = "option needs a value: " + name;
            } else if (known != nullptr) {
                // The option was recognised, so '?' here means it was given a value it does not
                // take, as in --json=1.
                error = "option takes no value: " + name;
            } else {
                // Cuts "=VALUE" off the raw word, so "--colour=red" is reported as "--colour".
                size_t eq = name.find('=');
                error = "unknown option: " + name.substr(0, eq);
            }
            return -1;
        }
        const Option* o = find(code);
        if (o == nullptr) {
            error = "unknown option";
            return -1;
        }
        // FLAG and COUNT write through their pointers; VALUE keeps the last occurrence, and
        // REPEATED keeps every occurrence in order.
        switch (o->kind) {
            case Option::FLAG: *o->flag = true; break;
            case Option::COUNT: ++*o->count; break;
            case Option::VALUE: *o->value = optarg; break;
            case Option::REPEATED: o->values->push_back(optarg); break;
        }
    }
    // Without "+", GNU getopt has moved the operands to the end, so optind is the first of them,
    // or argc when there are none. With "+", it is the index of the subcommand's name.
    return optind;
}

// Returns -1 to go on, following Parse's convention, or EXIT_USAGE after reporting the error.
int ApplyLogLevel()
{
    CommonOptions& c = Common();
    int threshold = host::GetLogThreshold();
    if (!c.logLevel.empty() && !host::ParseLogLevel(c.logLevel, threshold)) {
        return Report(EXIT_USAGE, "invalid --log-level: %s (debug, info or error)", c.logLevel.c_str());
    }
    // Each -v lowers and each -q raises the threshold, clamped to 0..3. From info (1), -vv gives 0
    // and -qqq gives 3.
    threshold = std::max(0, std::min(kQuietestThreshold, threshold - c.verbose + c.quiet));
    host::SetLogThreshold(threshold);
    return -1;
}

int ApplyCpuCeiling()
{
    const std::string& text = Common().cpuCeiling;
    if (text.empty()) {
        return -1;
    }
    long long percent = 0;
    // Accepts only whole numbers from 1 to 100: "50" passes, while "0", "101" and "50%" fail.
    if (!ParseInteger(text, 1, 100, percent)) {
        return Report(EXIT_USAGE, "invalid --cpu-ceiling: %s (a whole percent from 1 to 100)", text.c_str());
    }
    host::SetCpuCeiling(static_cast<int>(percent));
    return -1;
}

int ApplySettings()
{
    CommonOptions& c = Common();
    // The file is loaded before the --set values, so each --set overrides the value from the file.
    if (!c.configFile.empty()) {
        std::string path;
        // ReadablePath turns "-" into a copy of standard input, which is what makes --config -
        // work.
        if (!ReadablePath(c.configFile, path)) {
            return ReportPath(EXIT_USAGE, c.configFile, errno);
        }
        if (!host::LoadAgentSettingsFile(path)) {
            // When the load fails but errno is still 0, EIO is reported, so the message always has
            // a reason.
            return ReportPath(EXIT_USAGE, c.configFile, errno != 0 ? errno : EIO);
        }
    }
    for (const std::string& setting : c.settings) {
        size_t eq = setting.find('=');
        // Rejects a missing "=" and an empty key; an empty value, as in "auth=", is accepted.
        if (eq == std::string::npos || eq == 0) {
            return Report(EXIT_USAGE, "--set needs KEY=VALUE: %s", setting.c_str());
        }
        std::string key = setting.substr(0, eq);
        if (std::find(std::begin(kSettingKeys), std::end(kSettingKeys), key) == std::end(kSettingKeys)) {
            return Report(EXIT_USAGE, "unknown setting in --set: %s (productname, producttype, nodemgrip, mqproxyip, "
                          "mqproxyport, spooldir, spoolmaxbytes, statedir, follow, statussocket, journal, auth, "
                          "maxopenfiles, closeinactive)",
                          key.c_str());
        }
        host::SetAgentSetting(key, setting.substr(eq + 1));
    }
    return -1;
}

}  // namespace

// A binary search keeps the registry sorted by name, so Subcommands() lists in name order without
// sorting again. A name that is already present is overwritten in place, not added a second time.
Registrar::Registrar(const char* name, const char* summary, int (*main)(int, char**), Defaults defaults)
{
    std::vector<Subcommand>& list = Registry();
    auto at = std::lower_bound(list.begin(), list.end(), name,
                               [](const Subcommand& s, const char* key) { return strcmp(s.name, key) < 0; });
    if (at != list.end() && strcmp(at->name, name) == 0) {
        *at = {name, summary, main, defaults};
    } else {
        list.insert(at, {name, summary, main, defaults});
    }
}

const std::vector<Subcommand>& Subcommands()
{
    return Registry();
}

void SetCommandName(const std::string& name)
{
    CommandNameStorage() = name;
}

const std::string& CommandName()
{
    return CommandNameStorage();
}

int Report(int code, const char* format, ...)
{
    // Until a subcommand's parser runs, the prefix is "zedo: "; after that it is, for example,
    // "zedo health: ".
    std::string prefix = CommandName() == "zedo" ? "zedo: " : "zedo " + CommandName() + ": ";
    fputs(prefix.c_str(), stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    return code;
}

int ReportPath(int code, const std::string& path, int error)
{
    // An empty path is shown as a pair of quotes, so the message never reads "zedo x: : reason".
    const char* shown = IsStandardInput(path) ? "standard input" : path.empty() ? "\"\"" : path.c_str();
    // The regular-file check says EINVAL for a FIFO, a socket or a device.
    const char* reason = error == EINVAL ? "not a regular file" : strerror(error);
    return Report(code, "%s: %s", shown, reason);
}

namespace {

// Makes a standard-output error be reported at most once for the process.
bool g_outputFailed = false;
bool g_readerGone = false;  // EPIPE: the reader stopped reading

// Only the first failure is recorded; an EPIPE failure is remembered but not printed.
void ReportOutputError(int error)
{
    if (g_outputFailed) {
        return;
    }
    g_outputFailed = true;
    g_readerGone = error == EPIPE;
    if (!g_readerGone) {
        Report(EXIT_USAGE, "standard output: %s", error != 0 ? strerror(error) : "write error");
    }
}

// A pipe whose reader closed it: poll reports an error on the write end.
bool ReaderGone()
{
    // A zero timeout makes this check non-blocking; no events are requested because poll always
    // reports POLLERR in revents.
    struct pollfd out = {STDOUT_FILENO, 0, 0};
    return poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
}

}  // namespace

int OutputFailed()
{
    // Reads errno as the failed write left it, so it must be called right after that write.
    ReportOutputError(errno);
    return EXIT_USAGE;
}

int FinishOutput(int code)
{
    // errno is cleared first, so a failure seen only through ferror leaves 0 here rather than an
    // old value.
    errno = 0;
    bool failed = fflush(stdout) != 0 || ferror(stdout) != 0;
    int error = errno;
    // Some file systems report a lost write only when the file is closed;
    // closing a duplicate asks without closing standard output itself.
    int duplicate = failed ? -1 : fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    // EINTR from close is not counted as a lost write.
    if (duplicate >= 0 && close(duplicate) != 0 && errno != EINTR) {
        failed = true;
        error = errno;
    }
    // A stream error with no errno may come from an earlier write to a pipe whose reader has left.
    // Checking the pipe then classes it as EPIPE, which keeps it silent.
    if (failed && error == 0 && ReaderGone()) {
        error = EPIPE;  // the failed write was before this flush
    }
    if (failed) {
        ReportOutputError(error);
    }
    // The code is unchanged when nothing failed or when the reader left. Otherwise 0 and 1 become
    // 2, and 2 stays 2.
    if (!g_outputFailed || g_readerGone) {
        return code;
    }
    return code == EXIT_OK || code == EXIT_NEGATIVE ? EXIT_USAGE : code;
}

bool IsStandardInput(const std::string& path)
{
    return path == "-";
}

bool ReadablePath(const std::string& operand, std::string& path)
{
    if (!IsStandardInput(operand)) {
        int fd = OpenRegularForRead(operand.c_str());
        if (fd < 0) {
            // Only EINVAL is rewritten. For an empty operand it becomes ENOENT, so ReportPath does
            // not say "not a regular file" about an empty name.
            if (errno == EINVAL) {
                errno = operand.empty() ? ENOENT : EINVAL;
            }
            return false;
        }
        (void)close(fd);
        // The descriptor served only as the check; just the path is handed back.
        path = operand;
        return true;
    }
    // Standard input can be read only once, so the copy is made on the first call and every later
    // call gets the same path.
    static std::string copied;
    if (copied.empty()) {
        // memfd_create makes an anonymous in-memory file; its /proc/self/fd path lets readers that
        // need a path open the copy.
        int fd = memfd_create("zedo-stdin", MFD_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        char block[65536];
        for (;;) {
            ssize_t n = read(STDIN_FILENO, block, sizeof(block));
            if (n == 0) {
                break;
            }
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                int saved = errno;
                (void)close(fd);
                errno = saved;
                return false;
            }
            // Any short write counts as a failure, and the in-memory file is closed.
            if (write(fd, block, static_cast<size_t>(n)) != n) {
                int saved = errno;
                (void)close(fd);
                errno = saved;
                return false;
            }
        }
        // The descriptor stays open for the life of the process: the path
        // below names it.
        copied = "/proc/self/fd/" + std::to_string(fd);
    }
    path = copied;
    return true;
}

namespace {

FILE* OpenInput(const std::string& operand)
{
    // An empty operand also means standard input, which InputLines then never closes.
    if (operand.empty() || IsStandardInput(operand)) {
        return stdin;
    }
    int fd = open(operand.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    // Directories are refused here because an O_RDONLY open succeeds on them; pipes and devices
    // pass.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        int saved = S_ISDIR(st.st_mode) ? EISDIR : errno;
        (void)close(fd);
        errno = saved;
        return nullptr;
    }
    FILE* file = fdopen(fd, "r");
    if (file == nullptr) {
        int saved = errno;
        (void)close(fd);
        errno = saved;
    }
    return file;
}

}  // namespace

// owned is true only for a FILE opened here, so the destructor neither closes stdin nor touches a
// failed open.
InputLines::InputLines(const std::string& operand)
    : file(OpenInput(operand)), owned(file != stdin && file != nullptr)
{
}

InputLines::~InputLines()
{
    // getline allocates the buffer with malloc, so it is released with free; free(nullptr) does
    // nothing when no line was read.
    free(line);
    if (owned) {
        fclose(file);
    }
}

bool InputLines::Next(std::string& text)
{
    // getline grows line and capacity as needed and reuses them across calls; -1 means either end
    // of file or an error, which Failed() tells apart.
    ssize_t length = getline(&line, &capacity, file);
    if (length < 0) {
        return false;
    }
    size_t size = static_cast<size_t>(length);
    // Only a trailing line feed is removed: a "\r" stays, and a last line without a line feed is
    // returned as read.
    if (size > 0 && line[size - 1] == '\n') {
        --size;
    }
    text.assign(line, size);
    return true;
}

bool ConfigFileGiven()
{
    return !Common().configFile.empty();
}

bool ApplySpeed(const std::string& text)
{
    char* end = nullptr;
    double speed = strtod(text.c_str(), &end);
    // Rejects empty text, trailing characters, zero, negatives, NaN (through !(speed > 0)) and
    // anything above 1e6. "0.5" is accepted; "2x" is not.
    if (end == text.c_str() || *end != '\0' || !(speed > 0) || speed > 1e6) {
        return false;
    }
    host::SetSpeedFactor(speed);
    return true;
}

sigset_t BlockStopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Changes only the calling thread's mask. Threads created afterwards inherit it, so this must
    // run before they start.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

bool ParseInteger(const std::string& text, long long min, long long max, long long& value)
{
    if (text.empty()) {
        return false;
    }
    // errno is cleared so that an out-of-range value is caught: strtoll then clamps the result and
    // sets ERANGE.
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    // strtoll accepts leading spaces and a sign, but trailing text fails: with [1, 100], "7"
    // passes and "7a" fails.
    if (errno != 0 || *end != '\0' || parsed < min || parsed > max) {
        return false;
    }
    value = parsed;
    return true;
}

// Only version and help belong to this pass. The common options land in Common() and are applied
// later by the subcommand's Parse.
int ParseLeadingOptions(int argc, char** argv, bool& version, bool& help)
{
    std::vector<Option> options;
    AddCommonOptions(options);
    options.push_back({0, "version", Option::FLAG, &version, nullptr, nullptr, nullptr, "", ""});
    options.push_back({'h', "help", Option::FLAG, &help, nullptr, nullptr, nullptr, "", ""});
    std::string error;
    // Stops at the subcommand's name, leaving the subcommand's own options for its parser.
    int first = RunGetopt(options, argc, argv, true, error);
    if (first < 0) {
        Report(EXIT_USAGE, "%s", error.c_str());
    }
    return first;
}

// Every parser starts out with the common options and -h, so each subcommand accepts them without
// declaring them.
ArgParser::ArgParser(std::string usageLine, std::string text)
    : usage(std::move(usageLine)), description(std::move(text))
{
    AddCommonOptions(options);
    options.push_back({'h', "help", Option::FLAG, &help, nullptr, nullptr, nullptr, "", "show this help"});
}

// Splits names at commas and trims leading spaces, so "-t, --tcp" sets shortName 't' and longName
// "tcp". A piece that is neither "--x" nor a two-character "-x" is ignored.
void ArgParser::Add(const std::string& names, Option option)
{
    size_t start = 0;
    while (start < names.size()) {
        size_t comma = names.find(',', start);
        std::string name = names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        name.erase(0, name.find_first_not_of(' '));
        if (name.compare(0, 2, "--") == 0) {
            option.longName = name.substr(2);
        } else if (name.size() == 2 && name[0] == '-') {
            option.shortName = name[1];
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    options.push_back(option);
}

void ArgParser::Flag(const std::string& names, bool* target, const std::string& text)
{
    Add(names, {0, "", Option::FLAG, target, nullptr, nullptr, nullptr, "", text});
}

void ArgParser::Value(const std::string& names, std::string* target, const std::string& metavar,
                      const std::string& text)
{
    Add(names, {0, "", Option::VALUE, nullptr, target, nullptr, nullptr, metavar, text});
}

void ArgParser::Repeated(const std::string& names, std::vector<std::string>* target, const std::string& metavar,
                         const std::string& text)
{
    Add(names, {0, "", Option::REPEATED, nullptr, nullptr, target, nullptr, metavar, text});
}

int ArgParser::UsageError(const std::string& message) const
{
    Report(EXIT_USAGE, "%s", message.c_str());
    fprintf(stderr, "usage: %s\n(--help for more)\n", usage.c_str());
    return EXIT_USAGE;
}

void ArgParser::PrintHelp() const
{
    printf("usage: %s\n\n%s\n\noptions:\n", usage.c_str(), description.c_str());
    for (const Option& o : options) {
        std::string left = OptionLabel(o) + (o.metavar.empty() ? "" : " " + o.metavar);
        // Labels are padded to 24 columns; a longer label pushes its help text to the right.
        printf("  %-24s %s\n", left.c_str(), o.help.c_str());
    }
}

int ArgParser::Parse(int argc, char** argv, std::vector<std::string>* positional)
{
    // Set first, so every message from here on, parse errors included, names the subcommand.
    SetCommandName(argv[0]);
    std::string error;
    int first = RunGetopt(options, argc, argv, false, error);
    if (first < 0) {
        return UsageError(error);
    }
    // --help is handled before the operand check and before any common option is applied, so
    // --help together with a bad --set still exits 0.
    if (help) {
        PrintHelp();
        return EXIT_OK;
    }
    for (int i = first; i < argc; ++i) {
        // A command that passes no vector takes no operands.
        if (positional == nullptr) {
            return UsageError(std::string("unexpected argument: ") + argv[i]);
        }
        positional->push_back(argv[i]);
    }
    // Each step runs only while the one before returned -1, so the first failure's code is what
    // Parse returns.
    int code = ApplyLogLevel();
    if (code < 0) {
        code = ApplyCpuCeiling();
    }
    if (code < 0) {
        code = ApplySettings();
    }
    return code;
}

}  // namespace zedo
