// zedo convert: pushed events in, envelopes out, one line for one line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Opens a FILE operand for reading: "-" (or none) is standard input. A pipe
// or a device is read like a file; a directory is refused at once.
FILE* OpenInput(const std::string& path)
{
    if (path.empty() || zedo::IsStandardInput(path)) {
        return stdin;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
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

class InputFile {
public:
    explicit InputFile(const std::string& path) : file(OpenInput(path)), owned(file != stdin && file != nullptr) {}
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
                           "Converts pushed events, one event text per line, from FILE or standard input (no FILE\n"
                           "or -) into the envelopes that would be published: one output line per input line,\n"
                           "empty when the event is refused. The settings productname, producttype and nodemgrip\n"
                           "name the sender. Only errors are logged unless -v or --log-level says otherwise.");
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
        return zedo::ReportPath(zedo::EXIT_USAGE, path, errno);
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
            return zedo::Report(zedo::EXIT_USAGE, "standard output: %s", strerror(errno));
        }
    }
    if (input.Failed()) {
        return zedo::ReportPath(zedo::EXIT_USAGE, path.empty() ? "-" : path, errno);
    }
    if (fflush(stdout) != 0) {
        return zedo::Report(zedo::EXIT_USAGE, "standard output: %s", strerror(errno));
    }
    return zedo::EXIT_OK;
}

zedo::Registrar registrar{"convert", "pushed events to the envelopes that would be published", ConvertMain,
                          zedo::ANSWER_COMMAND};

}  // namespace
