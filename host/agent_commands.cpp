// The agent's user-name form, file access test and command runner.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/host_services.h"

std::string NormalizeUserName(const std::string& name)
{
    const char* blanks = " \t";
    size_t first = name.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return "";
    }
    size_t last = name.find_last_not_of(blanks);
    return name.substr(first, last - first + 1);
}

bool AccessFile(const std::string& path)
{
    return access(path.c_str(), R_OK) == 0;
}

bool RunCmdInRoot(const std::string& command, int, char* output, int outputSize)
{
    FILE* pipe = popen(command.c_str(), "re");
    if (pipe == nullptr) {
        return false;
    }
    size_t kept = 0;
    size_t room = output != nullptr && outputSize > 0 ? static_cast<size_t>(outputSize) - 1 : 0;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        size_t take = got < room - kept ? got : room - kept;
        for (size_t i = 0; i < take; ++i) {
            output[kept + i] = chunk[i];
        }
        kept += take;
    }
    if (output != nullptr && outputSize > 0) {
        output[kept] = '\0';
    }
    int status = pclose(pipe);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
