// The shared frame of the zedo subcommands: registration, option parsing
// (getopt_long), the options every subcommand takes, and the wording of the
// tool's own messages.
//
// Common options, accepted before or after the subcommand's name:
//   --log-level LEVEL, -v/--verbose, -q/--quiet, --config FILE,
//   --set KEY=VALUE (repeatable), --cpu-ceiling PERCENT, -h/--help.
//
// Exit codes: 0 success, 1 negative answer, 2 usage or I/O error. Logs go to
// standard error, results to standard output. Every message of the tool
// itself starts with "zedo <command>: ".
#ifndef ZEDO_TOOLS_ZEDO_FRAME_H
#define ZEDO_TOOLS_ZEDO_FRAME_H

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zedo {

enum ExitCode { EXIT_OK = 0, EXIT_NEGATIVE = 1, EXIT_USAGE = 2 };

// How a subcommand behaves before any option changes it.
struct Defaults {
    int logThreshold;  // 0 debug, 1 info, 2 error
    int cpuCeiling;    // percent of one core; 100 or more: no pacing
};
// Commands whose answer is their standard output: quiet and unpaced.
constexpr Defaults ANSWER_COMMAND = {2, 100};
// Commands that follow files until interrupted: they report as they go.
constexpr Defaults FOLLOW_COMMAND = {1, 100};
// The stand-in host agent keeps the agent's own pacing.
constexpr Defaults AGENT_COMMAND = {1, 25};

// The topic the library publishes to, which the embedded Kafka of zedo run
// and zedo broker holds.
constexpr char AGENT_TOPIC[] = "topic_tav_nmlog_os";

// Declares a subcommand's options and parses its arguments with
// getopt_long: short flags combine (-tup), a long value option takes
// "--name VALUE" or "--name=VALUE", options and operands may mix, and "--"
// ends the options. A name is "-t", "--events" or both ("-t, --tcp").
class ArgParser {
public:
    // usage: the synopsis line, e.g. "zedo convert [--config FILE] [FILE]";
    // description: a paragraph for --help.
    ArgParser(std::string usage, std::string description);

    void Flag(const std::string& names, bool* target, const std::string& help);
    void Value(const std::string& names, std::string* target, const std::string& metavar, const std::string& help);
    void Repeated(const std::string& names, std::vector<std::string>* target, const std::string& metavar,
                  const std::string& help);

    // Parses argv[1..] (argv[0] is the subcommand name; argv may be
    // reordered). Applies the common options to the host stand-in. Returns
    // -1 to go on, or the exit code to leave with: 0 after --help, 2 after a
    // usage or I/O error (already reported).
    int Parse(int argc, char** argv, std::vector<std::string>* positional);

    // Reports a usage error with the synopsis; returns EXIT_USAGE.
    int UsageError(const std::string& message) const;
    void PrintHelp() const;

    // Option table shared with the parser of the options before the
    // subcommand's name.
    struct Option {
        char shortName;         // 0: none
        std::string longName;   // without "--"; empty: none
        enum Kind { FLAG, VALUE, REPEATED, COUNT } kind;
        bool* flag;
        std::string* value;
        std::vector<std::string>* values;
        int* count;
        std::string metavar;
        std::string help;
    };

private:
    void Add(const std::string& names, Option option);

    std::string usage;
    std::string description;
    std::vector<Option> options;
    bool help = false;
};

// Parses the common options that stand before the subcommand's name
// (argv[1..]); they are applied with the subcommand's own. Returns the index
// of the subcommand's name in argv, or -1 after a usage error (reported).
// version and help are set when --version or --help came first.
int ParseLeadingOptions(int argc, char** argv, bool& version, bool& help);

// The running subcommand's name, for messages ("zedo" before one is known).
void SetCommandName(const std::string& name);
const std::string& CommandName();

// Writes "zedo <command>: " and the formatted message and a line feed to
// standard error; returns code.
int Report(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "zedo <command>: <path>: <strerror(error)>" ("not a regular file" for
// EINVAL, which ReadablePath gives for a FIFO or a device); returns code.
int ReportPath(int code, const std::string& path, int error);

// Standard output that could not be written is an I/O error, never a
// success. main passes every command's exit code through FinishOutput, so a
// command that only prints (with printf, fwrite...) needs nothing more:
// FinishOutput flushes standard output and, when anything written to it was
// lost (a full disk, a bad descriptor, an error at close), says so once
// ("zedo <command>: standard output: <reason>") and turns 0 or 1 into
// EXIT_USAGE. A reader that went away (EPIPE, when SIGPIPE is ignored) is
// not reported; the code then stays as it was.
int FinishOutput(int code);
// For a command that runs on (tail, watch, run): once a write or flush of
// its own to standard output failed, it stops and returns OutputFailed(),
// which reports the error as FinishOutput would (once; quiet for EPIPE) and
// returns EXIT_USAGE. Reads errno.
int OutputFailed();

// A FILE operand the command reads from: "-" is standard input. For
// readers that take a path, standard input is copied once into an unnamed
// in-memory file and its /proc/self/fd path is returned. False (errno set)
// when the path is not a readable regular file or the copy failed.
bool IsStandardInput(const std::string& path);
bool ReadablePath(const std::string& operand, std::string& path);

// The lines of a FILE operand the command reads front to back: "-" (or an
// empty operand) is standard input; a pipe or a device is read like a file,
// a directory is refused at once (EISDIR).
class InputLines {
public:
    explicit InputLines(const std::string& operand);
    ~InputLines();
    InputLines(const InputLines&) = delete;
    InputLines& operator=(const InputLines&) = delete;

    // False, with errno set, when the operand could not be opened.
    bool IsOpen() const { return file != nullptr; }
    // The next line without its line feed; false at the end or on an error.
    bool Next(std::string& text);
    bool Failed() const { return ferror(file) != 0; }

private:
    FILE* file;
    bool owned;
    char* line = nullptr;
    size_t capacity = 0;
};

// Parses a decimal integer in [min, max]; false for anything else.
bool ParseInteger(const std::string& text, long long min, long long max, long long& value);

// True when --config named a settings file.
bool ConfigFileGiven();
// Parses --speed's value and hands it to the host stand-in's thread runner
// and scheduler; false when it is not a positive number.
bool ApplySpeed(const std::string& text);

// Blocks SIGINT and SIGTERM in the calling thread (and the threads it starts
// afterwards) and returns the set, for sigwait or sigtimedwait: commands that
// run until interrupted take the signal there and exit 0.
sigset_t BlockStopSignals();

// A subcommand: main takes argc/argv with argv[0] the subcommand's name.
struct Subcommand {
    const char* name;
    const char* summary;
    int (*main)(int argc, char** argv);
    Defaults defaults;
};

// Registers a subcommand at static initialisation; one per source file:
//   static zedo::Registrar registrar{"convert", "events to envelopes", ConvertMain, zedo::ANSWER_COMMAND};
// A second registration of a name takes the place of the first: that is how
// the command module's commands replace their stand-ins in zedo
// (command_module.cpp).
struct Registrar {
    Registrar(const char* name, const char* summary, int (*main)(int, char**), Defaults defaults);
};

// The registered subcommands in name order. A registration (the command
// module being opened) changes the entries in place.
const std::vector<Subcommand>& Subcommands();

}  // namespace zedo

#endif
