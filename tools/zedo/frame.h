// The shared frame of the zedo subcommands: registration, option parsing and
// the options every subcommand takes (--log-level, --config, --set, --help).
//
// Exit codes: 0 success, 1 negative answer, 2 usage or I/O error. Logs go to
// standard error, results to standard output.
#ifndef ZEDO_TOOLS_ZEDO_FRAME_H
#define ZEDO_TOOLS_ZEDO_FRAME_H

#include <signal.h>

#include <string>
#include <vector>

namespace zedo {

enum ExitCode { EXIT_OK = 0, EXIT_NEGATIVE = 1, EXIT_USAGE = 2 };

// Declares a subcommand's options and parses its arguments. Options are
// exact names ("--events", "-t"); a value option takes "--name VALUE" or
// "--name=VALUE". "--" ends the options.
class ArgParser {
public:
    // usage: the synopsis line, e.g. "zedo convert [--config FILE] [FILE]";
    // description: a paragraph for --help.
    ArgParser(std::string usage, std::string description);

    void Flag(const std::string& name, bool* target, const std::string& help);
    void Value(const std::string& name, std::string* target, const std::string& metavar, const std::string& help);
    void Repeated(const std::string& name, std::vector<std::string>* target, const std::string& metavar,
                  const std::string& help);

    // Parses argv[1..] (argv[0] is the subcommand name). Applies the common
    // options to the host stand-in. Returns -1 to go on, or the exit code to
    // leave with: 0 after --help, 2 after a usage error (already reported).
    int Parse(int argc, char** argv, std::vector<std::string>* positional);

    // Reports a usage error on standard error; returns EXIT_USAGE.
    int UsageError(const std::string& message) const;
    void PrintHelp() const;

private:
    struct Option {
        std::string name;
        enum Kind { FLAG, VALUE, REPEATED } kind;
        bool* flag;
        std::string* value;
        std::vector<std::string>* values;
        std::string metavar;
        std::string help;
    };
    const Option* Find(const std::string& name) const;

    std::string usage;
    std::string description;
    std::vector<Option> options;
    std::string logLevel;
    std::string configFile;
    std::vector<std::string> settings;
    bool help = false;
};

// Parses a decimal integer in [min, max]; false for anything else.
bool ParseInteger(const std::string& text, long long min, long long max, long long& value);

// Blocks SIGINT and SIGTERM in the calling thread (and the threads it starts
// afterwards) and returns the set, for sigwait or sigtimedwait: commands that
// run until interrupted take the signal there and exit 0.
sigset_t BlockStopSignals();

// A subcommand: main takes argc/argv with argv[0] the subcommand's name.
struct Subcommand {
    const char* name;
    const char* summary;
    int (*main)(int argc, char** argv);
};

// Registers a subcommand at static initialisation; one per source file:
//   static zedo::Registrar registrar{"convert", "events to envelopes", ConvertMain};
struct Registrar {
    Registrar(const char* name, const char* summary, int (*main)(int, char**));
};

const std::vector<Subcommand>& Subcommands();

}  // namespace zedo

#endif
