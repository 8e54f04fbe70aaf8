// zedo convert: pushed events in, envelopes out, one line for one line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/basecomm/common/eventadapter/openning.h"
#include "frame.h"
#include "host_control.h"
#include "platform/host_services.h"
#include "platform/log.h"

namespace {

const char* const ENVELOPE_SETTINGS[] = {"productname", "producttype", "nodemgrip"};

// The settings file is read once here instead of three times per event: the
// values found now are pinned as overrides, and a setting that is missing
// stays missing.
void PinEnvelopeSettings()
{
    for (const char* key : ENVELOPE_SETTINGS) {
        std::string value;
        if (GetAgentStringConfig(key, value)) {
            host::SetAgentSetting(key, value);
        } else {
            host::UnsetAgentSetting(key);
        }
    }
}

int ConvertMain(int argc, char** argv)
{
    zedo::ArgParser parser("zedo convert [--config FILE] [--set KEY=VALUE]... [FILE]",
                           "Converts pushed events, one event text per line, from FILE or standard input (no FILE\n"
                           "or -) into the envelopes that would be published: one output line per input line,\n"
                           "empty when the event is refused. The settings productname, producttype and nodemgrip\n"
                           "name the sender. Only errors are logged unless -v or --log-level says otherwise; each\n"
                           "line not converted is named by its number (\"zedo convert: line N: ...\"), after the\n"
                           "library's reason. Refused lines are results: the exit status stays 0.");
    std::vector<std::string> positional;
    int code = parser.Parse(argc, argv, &positional);
    if (code >= 0) {
        return code;
    }
    if (positional.size() > 1) {
        return parser.UsageError("at most one input file");
    }
    const std::string path = positional.empty() ? "" : positional[0];
    zedo::InputLines input(path);
    if (!input.IsOpen()) {
        return zedo::ReportPath(zedo::EXIT_USAGE, path, errno);
    }
    PinEnvelopeSettings();

    // The library says why a line was not converted but not which line it
    // was: the number follows its message, unless errors are not shown.
    const bool reportRefused = host::GetLogThreshold() <= LOG_ERROR;
    std::string event;
    std::string envelope;
    size_t lineNumber = 0;
    while (input.Next(event)) {
        ++lineNumber;
        envelope.clear();
        if (!ConvertEventMessage(event, envelope)) {
            envelope.clear();
            if (reportRefused) {
                zedo::Report(0, "line %zu: not converted (refused or invalid event); its output line is empty",
                             lineNumber);
            }
        }
        envelope.push_back('\n');
        if (fwrite(envelope.data(), 1, envelope.size(), stdout) != envelope.size()) {
            return zedo::OutputFailed();
        }
    }
    if (input.Failed()) {
        return zedo::ReportPath(zedo::EXIT_USAGE, path.empty() ? "-" : path, errno);
    }
    return zedo::EXIT_OK;
}

zedo::Registrar registrar{"convert", "pushed events to the envelopes that would be published", ConvertMain,
                          zedo::ANSWER_COMMAND};

}  // namespace
