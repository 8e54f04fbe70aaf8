// The agent's user-name form and file access test.
#include <unistd.h>

#include "platform/host_services.h"

// Trims spaces and tabs from both ends, so "  bob\t" gives "bob"; an empty or all-blank name gives
// "".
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

// True only when access() allows reading the path.
bool AccessFile(const std::string& path)
{
    return access(path.c_str(), R_OK) == 0;
}
