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

class InputFile {
public:
    explicit InputFile(const std::string& path)
        : file(path.empty() ? stdin : fopen(path.c_str(), "re")), owned(!path.empty())
    {
    }
    ~InputFile()
    {
        free(line);
        if (owned && file != nullptr) {
            fclose(file);
        }
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool IsOpen() const { return file != nullptr; }
    // The next line without its line feed; false at the end or on an error.
    bool Next(std::string& text)
    {
        ssize_t length = getline(&line, &capacity, file);
        if (length < 0) {
            return false;
        }
        size_t size = static_cast<size_t>(length);
        if (size > 0 && line[size - 1] == '\n') {
            --size;
        }
        text.assign(line, size);
        return true;
    }
    bool Failed() const { return ferror(file) != 0; }

private:
    FILE* file;
    bool owned;
    char* line = nullptr;
    size_t capacity = 0;
};

int ConvertMain(int argc, char** argv)
{
    zedo::ArgParser parser("zedo convert [--config FILE] [--set KEY=VALUE]... [FILE]",
                           "Converts pushed events, one event text per line, from FILE or standard input into the\n"
                           "envelopes that would be published: one output line per input line, empty when the\n"
                           "event is refused. The settings productname, producttype and nodemgrip name the sender.");
    std::vector<std::string> positional;
    int code = parser.Parse(argc, argv, &positional);
    if (code >= 0) {
        return code;
    }
    if (positional.size() > 1) {
        return parser.UsageError("at most one input file");
    }
    const std::string path = positional.empty() ? "" : positional[0];
    InputFile input(path);
    if (!input.IsOpen()) {
        fprintf(stderr, "zedo: cannot open %s: %s\n", path.c_str(), strerror(errno));
        return zedo::EXIT_USAGE;
    }
    PinEnvelopeSettings();

    std::string event;
    std::string envelope;
    while (input.Next(event)) {
        envelope.clear();
        if (!ConvertEventMessage(event, envelope)) {
            envelope.clear();
        }
        envelope.push_back('\n');
        if (fwrite(envelope.data(), 1, envelope.size(), stdout) != envelope.size()) {
            fprintf(stderr, "zedo: cannot write the output: %s\n", strerror(errno));
            return zedo::EXIT_USAGE;
        }
    }
    if (input.Failed()) {
        fprintf(stderr, "zedo: cannot read %s: %s\n", path.empty() ? "standard input" : path.c_str(), strerror(errno));
        return zedo::EXIT_USAGE;
    }
    if (fflush(stdout) != 0) {
        fprintf(stderr, "zedo: cannot write the output: %s\n", strerror(errno));
        return zedo::EXIT_USAGE;
    }
    return zedo::EXIT_OK;
}

zedo::Registrar registrar{"convert", "pushed events to the envelopes that would be published", ConvertMain};

}  // namespace
