/*
 * Implements TempDir and two free helpers. The constructor makes a uniquely named directory with
 * mkdtemp, and the destructor removes it with all its content. ReadAll reads a whole file, and
 * Shell runs a command line through the shell.
 */
#include "support/temp_dir.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zedo-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, so the writable buffer of pattern is passed
    // rather than c_str().
    if (mkdtemp(&pattern[0]) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload keeps a removal failure from throwing out of the destructor.
    std::filesystem::remove_all(path, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& bytes) const
{
    std::string file = File(name);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // If the file could not be opened, the insertion writes nothing and the result is "".
    text << in.rdbuf();
    return text.str();
}

int Shell(const std::string& command)
{
    int status = std::system(command.c_str());
    // A command killed by a signal also gives -1, as does failure to start the shell.
    if (status == -1 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace testsupport
