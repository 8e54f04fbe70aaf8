#include "utils/config/config.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cerrno>
#include <ctime>
#include <ext/stdio_filebuf.h>
#include <memory>

#include "platform/log.h"
#include "utils/bytebuffer/byte_buffer.h"
#include "utils/file/my_file.h"
#include "utils/securec/securec.h"

#define CONFIG_LOG(level, ...) ZEDO_LOG("config", "src/utils/config/config", level, __VA_ARGS__)

namespace {

constexpr int kMaxLinkHops = 40;
constexpr int kTempNameAttempts = 100;
constexpr size_t kTempSuffixLength = 6;

std::string Trim(const std::string& text)
{
    return boost::algorithm::trim_copy(text);
}

// A read-only stream on a descriptor opened close-on-exec; it closes the
// descriptor when it goes.
class ConfigInput {
public:
    explicit ConfigInput(const std::string& path)
    {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        buffer.reset(new (std::nothrow) __gnu_cxx::stdio_filebuf<char>(fd, std::ios::in));
        if (buffer == nullptr || !buffer->is_open()) {
            buffer.reset();
            (void)close(fd);
            return;
        }
        stream.rdbuf(buffer.get());
    }
    bool IsOpen() const { return buffer != nullptr; }
    std::istream& Stream() { return stream; }

private:
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer;
    std::istream stream{nullptr};
};

// One line of at most CONFIG_LINE_BUFFER_SIZE - 1 characters; false at the
// end of the stream or on a longer line.
bool ReadConfigLine(std::istream& stream, char* buffer, std::string& line)
{
    if (!stream.getline(buffer, static_cast<std::streamsize>(CONFIG_LINE_BUFFER_SIZE), '\n')) {
        return false;
    }
    line.assign(buffer);
    return true;
}

// The section name of a reader's header line: the trimmed text between '['
// and the first ']', which must stand at index 2 or later.
bool ParseSectionHeader(const std::string& line, std::string& section)
{
    size_t close = line.find(']');
    if (close == std::string::npos || close < 2) {
        return false;
    }
    section = Trim(line.substr(1, close - 1));
    return true;
}

// ---- Replacing the file --------------------------------------------------

// The file a write should replace: path itself, or the last file of its
// chain of symbolic links (which may not exist yet).
bool ResolveWriteTarget(const std::string& path, std::string& target)
{
    target = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat info;
        if (lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return true;
        }
        std::string link;
        std::vector<char> buffer(static_cast<size_t>(PATH_MAX) + 1, '\0');
        ssize_t length = readlink(target.c_str(), buffer.data(), PATH_MAX);
        if (length < 1) {
            return false;
        }
        link.assign(buffer.data(), static_cast<size_t>(length));
        if (link[0] != '/') {
            size_t slash = target.rfind('/');
            link = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + link;
        }
        target = link;
    }
    return false;
}

std::string DirectoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string RandomSuffix()
{
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[kTempSuffixLength];
    if (getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
        unsigned long seed = static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(clock());
        for (unsigned char& b : bytes) {
            seed = seed * 6364136223846793005UL + 1442695040888963407UL;
            b = static_cast<unsigned char>(seed >> 56);
        }
    }
    std::string suffix;
    for (unsigned char b : bytes) {
        suffix += kAlphabet[b % (sizeof(kAlphabet) - 1)];
    }
    return suffix;
}

// A new, empty file beside target, opened for writing; -1 when the
// directory takes none.
int CreateTempFile(const std::string& target, std::string& tempPath)
{
    size_t slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string prefix = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." + base + ".";
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        tempPath = prefix + RandomSuffix();
        int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

bool WriteAll(int fd, const char* data, size_t size)
{
    size_t written = 0;
    while (written < size) {
        ssize_t put = write(fd, data + written, size - written);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        written += static_cast<size_t>(put);
    }
    return true;
}

// The temporary file takes the old file's owner (where allowed) and
// permission bits, so the replacement reads like the file it replaces.
void KeepOwnerAndMode(int fd, const struct stat& old)
{
    struct stat mine;
    if (fstat(fd, &mine) == 0 && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid)) {
        (void)fchown(fd, old.st_uid, old.st_gid);
    }
    (void)fchmod(fd, old.st_mode & 07777);
}

void SyncDirectory(const std::string& directory)
{
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);
        (void)close(fd);
    }
}

// Replaces the file at path (or the file its links lead to) with size bytes
// of data, through a temporary file renamed over it. On failure the old
// file is as it was.
bool ReplaceFileContent(const std::string& path, const char* data, size_t size)
{
    std::string target;
    if (!ResolveWriteTarget(path, target)) {
        CONFIG_LOG(LOG_ERROR, "open file failed.");
        return false;
    }
    struct stat old;
    bool exists = stat(target.c_str(), &old) == 0;
    // Only a regular file that this process may write is replaced, as
    // writing it in place would require.
    if (exists && (!S_ISREG(old.st_mode) || faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)) {
        CONFIG_LOG(LOG_ERROR, "open file failed.");
        return false;
    }
    std::string tempPath;
    int fd = CreateTempFile(target, tempPath);
    if (fd < 0) {
        CONFIG_LOG(LOG_ERROR, "open file failed.");
        return false;
    }
    if (exists) {
        KeepOwnerAndMode(fd, old);
    }
    bool written = WriteAll(fd, data, size) && fsync(fd) == 0;
    written = close(fd) == 0 && written;
    if (!written || rename(tempPath.c_str(), target.c_str()) != 0) {
        (void)unlink(tempPath.c_str());
        return false;
    }
    SyncDirectory(DirectoryOf(target));
    return true;
}

}  // namespace

// ---- Lookups -----------------------------------------------------------------

bool ParseKeyValueLine(const std::string& line, const std::string& key, std::string& value)
{
    size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) {
        return false;
    }
    if (Trim(line.substr(0, equals)) != key) {
        return false;
    }
    value = Trim(line.substr(equals + 1));
    return true;
}

bool IsKeyLine(const std::string& line, const std::string& key)
{
    size_t equals = line.find('=');
    return equals != std::string::npos && Trim(line.substr(0, equals)) == key;
}

bool FindConfigValue(std::istream& stream, const std::string& section, const std::string& key, std::string& value)
{
    std::string currentSection;
    bool inSection = false;
    char buffer[CONFIG_LINE_BUFFER_SIZE];
    std::string raw;
    while (ReadConfigLine(stream, buffer, raw)) {
        std::string line = Trim(raw);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line[0] != '[') {
            if (inSection && ParseKeyValueLine(line, key, value)) {
                return true;
            }
            continue;
        }
        if (!ParseSectionHeader(line, currentSection)) {
            continue;
        }
        if (inSection) {
            return false;  // the wanted section ended without the key
        }
        inSection = currentSection == section;
    }
    return false;
}

bool ReadConfigString(const std::string& path, const std::string& section, const std::string& key,
                      std::string& value)
{
    if (path.empty()) {
        return false;
    }
    ConfigInput input(path);
    if (!input.IsOpen()) {
        return false;
    }
    return FindConfigValue(input.Stream(), section, key, value);
}

bool ReadConfigInt(const std::string& path, const std::string& section, const std::string& key, int32_t& value)
{
    if (path.empty() || section.empty() || key.empty()) {
        return false;
    }
    std::string text;
    if (!ReadConfigString(path, section, key, text)) {
        return false;
    }
    int number = 0;
    if (sscanf_s(text.c_str(), "%d", &number) != 1) {
        return false;
    }
    value = number;
    return true;
}

void ParseConfigLine(const std::string& line, ConfigKeyList& keys, std::string& currentSection)
{
    std::string text = Trim(line);
    if (text.empty() || text[0] == '#') {
        return;
    }
    if (text[0] == '[') {
        (void)ParseSectionHeader(text, currentSection);
        return;
    }
    size_t equals = text.find('=');
    if (equals != std::string::npos && equals >= 1) {
        keys.emplace_back(currentSection, Trim(text.substr(0, equals)));
    }
}

bool ListConfigKeys(const std::string& path, ConfigKeyList& keys)
{
    if (path.empty()) {
        return false;
    }
    ConfigInput input(path);
    if (!input.IsOpen()) {
        CONFIG_LOG(LOG_ERROR, "Open file failed.[filePaht=%s]", path.c_str());
        return false;
    }
    std::string currentSection;
    char buffer[CONFIG_LINE_BUFFER_SIZE];
    std::string line;
    while (ReadConfigLine(input.Stream(), buffer, line)) {
        ParseConfigLine(line, keys, currentSection);
    }
    return true;
}

// ---- Rewrite -----------------------------------------------------------------

void SplitConfigText(const std::string& text, std::vector<std::string>& lines)
{
    boost::algorithm::split(lines, text, boost::is_any_of("\n"));
}

bool LoadConfigLines(const std::string& path, std::vector<std::string>& lines)
{
    struct stat info;
    (void)memset_s(&info, sizeof(info), 0, sizeof(info));
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
        lines.clear();
        return true;
    }
    ByteBuffer buffer;
    if (!ReadFile(path.c_str(), buffer)) {
        CONFIG_LOG(LOG_ERROR, "read file failed.[filePaht=%s]", path.c_str());
        return false;
    }
    SplitConfigText(std::string(reinterpret_cast<const char*>(buffer.GetData())), lines);
    return true;
}

void BuildConfigContent(const std::vector<std::string>& lines, const std::string& section, const std::string& key,
                        const std::string& value, std::ostringstream& out)
{
    const std::string newLine = key + "=" + value;
    const std::string header = "[" + section + "]";
    if (lines.empty()) {
        out << header << '\n' << newLine << '\n';
        return;
    }
    bool found = false;
    bool inSection = false;
    for (const std::string& raw : lines) {
        std::string line = Trim(raw);
        if (!found && !line.empty() && line[0] != '#') {
            if (line[0] == '[') {
                if (inSection) {
                    out << newLine << '\n';  // end of the wanted section: the key goes here
                    found = true;
                } else {
                    inSection = line == header;
                }
            } else if (inSection && IsKeyLine(line, key)) {
                line = newLine;
                found = true;
            }
        }
        out << line << '\n';
    }
    if (found) {
        return;
    }
    if (!inSection) {
        out << header << '\n';
    }
    out << newLine << '\n';
}

bool WriteConfigString(const std::string& path, const std::string& section, const std::string& key,
                       const std::string& value)
{
    if (path.empty()) {
        return false;
    }
    std::vector<std::string> lines;
    if (!LoadConfigLines(path, lines)) {
        return false;
    }
    std::ostringstream out;
    BuildConfigContent(lines, section, key, value, out);
    std::string content = out.str();
    // The rebuilt text always ends with a line feed; the file does not.
    bool written = ReplaceFileContent(path, content.data(), content.size() - 1);
    if (!content.empty()) {
        (void)memset_s(&content[0], content.size(), 0, content.size());
    }
    if (!written) {
        CONFIG_LOG(LOG_ERROR, "write config failed.[filePath=%s]", path.c_str());
    }
    return written;
}

bool WriteConfigInt(const std::string& path, const std::string& section, const std::string& key, int32_t value)
{
    if (path.empty() || section.empty() || key.empty()) {
        return false;
    }
    char text[CONFIG_INT_BUFFER_SIZE];
    (void)memset_s(text, sizeof(text), 0, sizeof(text));
    if (snprintf_s(text, sizeof(text), sizeof(text) - 1, "%d", value) < 1) {
        return false;
    }
    return WriteConfigString(path, section, key, text);
}
