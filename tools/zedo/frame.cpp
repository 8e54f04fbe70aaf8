#include "frame.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "host_control.h"

namespace zedo {
namespace {

std::vector<Subcommand>& Registry()
{
    static std::vector<Subcommand> registry;
    return registry;
}

}  // namespace

Registrar::Registrar(const char* name, const char* summary, int (*main)(int, char**))
{
    Registry().push_back({name, summary, main});
}

const std::vector<Subcommand>& Subcommands()
{
    std::vector<Subcommand>& list = Registry();
    std::sort(list.begin(), list.end(),
              [](const Subcommand& a, const Subcommand& b) { return std::string(a.name) < b.name; });
    return list;
}

sigset_t BlockStopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

bool ParseInteger(const std::string& text, long long min, long long max, long long& value)
{
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < min || parsed > max) {
        return false;
    }
    value = parsed;
    return true;
}

ArgParser::ArgParser(std::string usageLine, std::string text)
    : usage(std::move(usageLine)), description(std::move(text))
{
    Value("--log-level", &logLevel, "LEVEL", "debug, info (default) or error");
    Value("--config", &configFile, "FILE", "agent settings file (INI, section [agent])");
    Repeated("--set", &settings, "KEY=VALUE", "agent setting, over the file and the defaults");
    Flag("--help", &help, "show this help");
}

void ArgParser::Flag(const std::string& name, bool* target, const std::string& text)
{
    options.push_back({name, Option::FLAG, target, nullptr, nullptr, "", text});
}

void ArgParser::Value(const std::string& name, std::string* target, const std::string& metavar,
                      const std::string& text)
{
    options.push_back({name, Option::VALUE, nullptr, target, nullptr, metavar, text});
}

void ArgParser::Repeated(const std::string& name, std::vector<std::string>* target, const std::string& metavar,
                         const std::string& text)
{
    options.push_back({name, Option::REPEATED, nullptr, nullptr, target, metavar, text});
}

const ArgParser::Option* ArgParser::Find(const std::string& name) const
{
    for (const Option& o : options) {
        if (o.name == name) {
            return &o;
        }
    }
    return nullptr;
}

int ArgParser::UsageError(const std::string& message) const
{
    fprintf(stderr, "zedo: %s\nusage: %s\n(--help for more)\n", message.c_str(), usage.c_str());
    return EXIT_USAGE;
}

void ArgParser::PrintHelp() const
{
    printf("usage: %s\n\n%s\n\noptions:\n", usage.c_str(), description.c_str());
    for (const Option& o : options) {
        std::string left = o.name + (o.metavar.empty() ? "" : " " + o.metavar);
        printf("  %-24s %s\n", left.c_str(), o.help.c_str());
    }
}

int ArgParser::Parse(int argc, char** argv, std::vector<std::string>* positional)
{
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            if (positional == nullptr) {
                return UsageError("unexpected argument: " + arg);
            }
            positional->push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = arg;
        std::string inlineValue;
        bool hasInline = false;
        size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
            hasInline = true;
        }
        const Option* option = Find(name);
        if (option == nullptr) {
            return UsageError("unknown option: " + name);
        }
        if (option->kind == Option::FLAG) {
            if (hasInline) {
                return UsageError("option takes no value: " + name);
            }
            *option->flag = true;
            continue;
        }
        if (!hasInline) {
            if (i + 1 >= argc) {
                return UsageError("option needs a value: " + name);
            }
            inlineValue = argv[++i];
        }
        if (option->kind == Option::VALUE) {
            *option->value = inlineValue;
        } else {
            option->values->push_back(inlineValue);
        }
    }
    if (help) {
        PrintHelp();
        return EXIT_OK;
    }
    if (!logLevel.empty()) {
        int level = 0;
        if (!host::ParseLogLevel(logLevel, level)) {
            return UsageError("invalid --log-level: " + logLevel);
        }
        host::SetLogThreshold(level);
    }
    if (!configFile.empty() && !host::LoadAgentSettingsFile(configFile)) {
        fprintf(stderr, "zedo: cannot read settings file %s\n", configFile.c_str());
        return EXIT_USAGE;
    }
    for (const std::string& setting : settings) {
        size_t eq = setting.find('=');
        if (eq == std::string::npos || eq == 0) {
            return UsageError("--set needs KEY=VALUE: " + setting);
        }
        host::SetAgentSetting(setting.substr(0, eq), setting.substr(eq + 1));
    }
    return -1;
}

}  // namespace zedo
