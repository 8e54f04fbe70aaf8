// A private directory under $TMPDIR (or /tmp), removed with its content when
// the object goes out of scope.
#ifndef ZEDO_TESTS_SUPPORT_TEMP_DIR_H
#define ZEDO_TESTS_SUPPORT_TEMP_DIR_H

#include <string>

namespace testsupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path; }
    // Path of a name inside the directory.
    std::string File(const std::string& name) const { return path + "/" + name; }
    // Writes bytes to a file inside the directory; returns its path.
    std::string Write(const std::string& name, const std::string& bytes) const;

private:
    std::string path;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadAll(const std::string& path);
// Runs a shell command line; returns its exit status (-1 on failure to run).
int Shell(const std::string& command);

}  // namespace testsupport

#endif
