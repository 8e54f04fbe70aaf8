#include "utils/config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ext/stdio_filebuf.h>
#include <memory>

#include "platform/log.h"
#include "utils/bytebuffer/byte_buffer.h"
#include "utils/file/error_text.h"
#include "utils/file/my_file.h"
#include "utils/securec/securec.h"

#define CONFIG_LOG(level, ...) ZEDO_LOG("config", "src/utils/config/config", level, __VA_ARGS__)

namespace {

constexpr int kMaxLinkHops = 40;
constexpr int kTempNameAttempts = 100;

std::string Trim(const std::string& text)
{
    return boost::algorithm::trim_copy(text);
}

// A read-only stream on a regular file, opened non-blocking and
// close-on-exec; it closes the descriptor when it goes.
class ConfigInput {
public:
    explicit ConfigInput(const std::string& path)
    {
        int fd = OpenRegularForRead(path.c_str());
        if (fd < 0) {
            notRegular = IsNotRegularFileError(errno);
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
    // The path names something other than a regular file (a FIFO, socket,
    // device or directory), which is never read.
    bool NotRegular() const { return notRegular; }
    std::istream& Stream() { return stream; }

private:
    bool notRegular = false;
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

// The directory part of path as a prefix ("" or ending in '/') and the name.
void SplitPath(const std::string& path, std::string& prefix, std::string& name)
{
    size_t slash = path.rfind('/');
    prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Everything of a temporary's path but its random letters.
std::string TempPrefix(const std::string& target)
{
    std::string prefix;
    std::string name;
    SplitPath(target, prefix, name);
    return prefix + "." + name + CONFIG_TEMP_INFIX;
}

std::string RandomSuffix()
{
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[CONFIG_TEMP_SUFFIX_LENGTH];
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

bool IsTempSuffix(const std::string& text)
{
    if (text.size() != CONFIG_TEMP_SUFFIX_LENGTH) {
        return false;
    }
    for (char c : text) {
        if (isalnum(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

// A write runs while holding flock on the target's directory. A lock file
// would be one more file to leave behind, and the directory is there whenever
// a write can succeed. The lock lives with the descriptor: closing it, or the
// death of the process, releases it.
class DirectoryLock {
public:
    DirectoryLock(const std::string& directory, const std::string& path)
    {
        fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            // A missing directory fails the write itself, with its own message.
            if (error != ENOENT && error != ENOTDIR) {
                ErrorText text(error);
                CONFIG_LOG(LOG_INFO, "write config without lock.[filePath=%s][errorInfo=%s]", path.c_str(),
                           text.Get());
            }
            return;
        }
        int result;
        do {
            result = flock(fd, LOCK_EX);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            ErrorText text(errno);
            CONFIG_LOG(LOG_INFO, "write config without lock.[filePath=%s][errorInfo=%s]", path.c_str(), text.Get());
            return;
        }
        held = true;
    }
    ~DirectoryLock()
    {
        if (fd >= 0) {
            (void)close(fd);
        }
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    bool Held() const { return held; }
    // The open directory, or -1.
    int Descriptor() const { return fd; }

private:
    int fd = -1;
    bool held = false;
};

// Named temporaries of target left by writers killed between naming and
// renaming (or by writers on file systems without unnamed files). Called
// under the lock, so none of them belongs to a live writer.
void RemoveStaleTemporaries(const std::string& target)
{
    std::string directoryPrefix;
    std::string name;
    SplitPath(target, directoryPrefix, name);
    const std::string tempStart = "." + name + CONFIG_TEMP_INFIX;
    DIR* dir = opendir(DirectoryOf(target).c_str());
    if (dir == nullptr) {
        return;
    }
    std::vector<std::string> stale;
    while (struct dirent* entry = readdir(dir)) {
        std::string entryName = entry->d_name;
        if (entryName.compare(0, tempStart.size(), tempStart) == 0 && IsTempSuffix(entryName.substr(tempStart.size()))) {
            stale.push_back(directoryPrefix + entryName);
        }
    }
    (void)closedir(dir);
    for (const std::string& path : stale) {
        if (unlink(path.c_str()) == 0) {
            CONFIG_LOG(LOG_INFO, "remove temporary file of an interrupted write.[filePath=%s]", path.c_str());
        }
    }
}

// The mode a new file takes: 0666 less the process's umask, read from
// /proc so that no other thread sees the umask changed. Without /proc the
// file stays its owner's.
mode_t NewFileMode()
{
    mode_t mask = 077;
    int fd = OpenRegularForRead("/proc/self/status");
    if (fd < 0) {
        return 0666 & ~mask;
    }
    char text[4096];
    ssize_t got;
    do {
        got = read(fd, text, sizeof(text) - 1);
    } while (got < 0 && errno == EINTR);
    (void)close(fd);
    if (got > 0) {
        text[got] = '\0';
        const char* field = strstr(text, "\nUmask:");
        if (field != nullptr) {
            mask = static_cast<mode_t>(strtoul(field + strlen("\nUmask:"), nullptr, 8)) & 0777;
        }
    }
    return 0666 & ~mask;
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

// The complete temporary takes the old file's owner (where allowed) and
// permission bits, so the replacement reads like the file it replaces; a new
// file takes the mode the umask leaves.
void GiveFinalOwnerAndMode(int fd, const struct stat* old, mode_t newMode)
{
    if (old == nullptr) {
        (void)fchmod(fd, newMode);
        return;
    }
    struct stat mine;
    if (fstat(fd, &mine) == 0 && (mine.st_uid != old->st_uid || mine.st_gid != old->st_gid)) {
        if (fchown(fd, old->st_uid, old->st_gid) != 0) {
            // Only root may give a file away; the copy keeps its writer as owner.
        }
    }
    (void)fchmod(fd, old->st_mode & 07777);
}

// Gives the unnamed temporary a name of the temporary pattern beside target.
bool NameUnnamedTemp(int fd, const std::string& target, std::string& tempPath)
{
    char procPath[64];
    if (snprintf_s(procPath, sizeof(procPath), sizeof(procPath) - 1, "/proc/self/fd/%d", fd) < 1) {
        return false;
    }
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        tempPath = TempPrefix(target) + RandomSuffix();
        if (linkat(AT_FDCWD, procPath, AT_FDCWD, tempPath.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return true;
        }
        if (errno == ENOENT && linkat(fd, "", AT_FDCWD, tempPath.c_str(), AT_EMPTY_PATH) == 0) {
            return true;  // no /proc, but the right to link by descriptor
        }
        if (errno != EEXIST) {
            break;
        }
    }
    tempPath.clear();
    return false;
}

// A temporary file being written: closed, and removed if it has a name,
// unless it was renamed over its target.
class TempFile {
public:
    TempFile(int descriptor, std::string name) : fd(descriptor), path(std::move(name)) {}
    ~TempFile()
    {
        (void)Close();
        if (!path.empty()) {
            (void)unlink(path.c_str());
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int Descriptor() const { return fd; }
    std::string& Path() { return path; }
    bool Close()
    {
        int result = fd < 0 ? 0 : close(fd);
        fd = -1;
        return result == 0;
    }
    bool RenameOver(const std::string& target)
    {
        if (rename(path.c_str(), target.c_str()) != 0) {
            return false;
        }
        path.clear();
        return true;
    }

private:
    int fd;
    std::string path;
};

enum class SwapOutcome { REPLACED, NO_NEW_FILE, FAILED };

bool TmpfileUnsupported(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// Puts the text into a new file and renames it over target: an unnamed file
// first, a named one where the file system has no unnamed files or cannot
// link one. NO_NEW_FILE when the directory refuses a new file.
SwapOutcome SwapInNewFile(const std::string& target, const struct stat* old, const char* data, size_t size)
{
    const mode_t newMode = old == nullptr ? NewFileMode() : 0;
    for (bool unnamed : {true, false}) {
        std::string tempPath;
        int fd = CreateConfigTempFile(target, unnamed, tempPath);
        if (fd < 0) {
            int error = errno;
            if (unnamed && TmpfileUnsupported(error)) {
                continue;
            }
            if (error == EACCES || error == EPERM) {
                return SwapOutcome::NO_NEW_FILE;
            }
            CONFIG_LOG(LOG_ERROR, "open file failed.");
            return SwapOutcome::FAILED;
        }
        TempFile temp(fd, tempPath);
        if (!WriteAll(fd, data, size) || fsync(fd) != 0) {
            return SwapOutcome::FAILED;
        }
        GiveFinalOwnerAndMode(fd, old, newMode);
        if (unnamed && !NameUnnamedTemp(fd, target, temp.Path())) {
            continue;
        }
        if (!temp.Close() || !temp.RenameOver(target)) {
            return SwapOutcome::FAILED;
        }
        return SwapOutcome::REPLACED;
    }
    return SwapOutcome::FAILED;
}

// Truncates the existing file and writes the text into it: the way left when
// the file cannot be replaced. A reader may see it empty or half written.
bool RewriteInPlace(const std::string& target, const char* data, size_t size)
{
    int fd = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat info;
    if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        (void)close(fd);
        fd = -1;
    }
    if (fd < 0) {
        CONFIG_LOG(LOG_ERROR, "open file failed.");
        return false;
    }
    bool written = ftruncate(fd, 0) == 0 && WriteAll(fd, data, size) && fsync(fd) == 0;
    return close(fd) == 0 && written;
}

void SyncDirectory(const DirectoryLock& lock, const std::string& directory)
{
    if (lock.Descriptor() >= 0) {
        (void)fsync(lock.Descriptor());
        return;
    }
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);
        (void)close(fd);
    }
}

// Replaces target (a resolved path, no link) with size bytes of data. On
// failure the old file is as it was, except where it had to be rewritten in
// place.
bool ReplaceFileContent(const std::string& target, const DirectoryLock& lock, const char* data, size_t size)
{
    struct stat old;
    bool exists = stat(target.c_str(), &old) == 0;
    // Only a regular file that this process may write is replaced, as
    // writing it in place would require.
    if (exists && (!S_ISREG(old.st_mode) || faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)) {
        CONFIG_LOG(LOG_ERROR, "open file failed.");
        return false;
    }
    // A new file would take this name away from the file's other names.
    if (exists && old.st_nlink > 1) {
        CONFIG_LOG(LOG_INFO, "rewrite config in place, file has more than one hard link.[filePath=%s][links=%lu]",
                   target.c_str(), static_cast<unsigned long>(old.st_nlink));
        return RewriteInPlace(target, data, size);
    }
    SwapOutcome outcome = SwapInNewFile(target, exists ? &old : nullptr, data, size);
    if (outcome == SwapOutcome::NO_NEW_FILE) {
        if (!exists) {
            CONFIG_LOG(LOG_ERROR, "open file failed.");
            return false;
        }
        CONFIG_LOG(LOG_INFO, "rewrite config in place, directory takes no new file.[filePath=%s]", target.c_str());
        return RewriteInPlace(target, data, size);
    }
    if (outcome != SwapOutcome::REPLACED) {
        return false;
    }
    SyncDirectory(lock, DirectoryOf(target));
    return true;
}

// The item as a log may show it: line breaks and other control bytes
// escaped, so that a refused item cannot forge log lines.
std::string EscapeForLog(const std::string& text)
{
    std::string shown;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            char hex[8];
            (void)snprintf_s(hex, sizeof(hex), sizeof(hex) - 1, "\\x%02x", static_cast<unsigned int>(byte));
            shown += hex;
        } else {
            shown += c;
        }
    }
    return shown;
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
        if (input.NotRegular()) {
            CONFIG_LOG(LOG_ERROR, "config file is not a regular file.[filePath=%s]", path.c_str());
        }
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

const char* ConfigItemFault(const std::string& section, const std::string& key, const std::string& value)
{
    // A line break would start a line of its own (a header or a key); a zero
    // byte would cut the file short at its next rewrite.
    static const std::string kBreaks("\r\n", 2);
    static const std::string kZero(1, '\0');
    struct Part {
        const std::string& text;
        const char* lineBreak;
        const char* zero;
    } const parts[] = {
        {section, "line break in section", "zero byte in section"},
        {key, "line break in key", "zero byte in key"},
        {value, "line break in value", "zero byte in value"},
    };
    for (const Part& part : parts) {
        if (part.text.find_first_of(kBreaks) != std::string::npos) {
            return part.lineBreak;
        }
        if (part.text.find(kZero) != std::string::npos) {
            return part.zero;
        }
    }
    if (section.find(']') != std::string::npos) {
        return "section holds ]";
    }
    // The key line is read back after trimming: "[" first makes it a header,
    // and an "=" in the key moves the split between key and value.
    std::string trimmedKey = Trim(key);
    if (!trimmedKey.empty() && trimmedKey[0] == '[') {
        return "key starts with [";
    }
    if (key.find('=') != std::string::npos) {
        return "key holds =";
    }
    return nullptr;
}

int CreateConfigTempFile(const std::string& target, bool unnamed, std::string& tempPath)
{
    tempPath.clear();
    if (unnamed) {
        return open(DirectoryOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    }
    const std::string prefix = TempPrefix(target);
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        tempPath = prefix + RandomSuffix();
        int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            return fd;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    tempPath.clear();
    return -1;
}

bool WriteConfigString(const std::string& path, const std::string& section, const std::string& key,
                       const std::string& value)
{
    if (path.empty()) {
        return false;
    }
    const char* fault = ConfigItemFault(section, key, value);
    if (fault != nullptr) {
        CONFIG_LOG(LOG_ERROR, "config item refused.[filePath=%s][section=%s][key=%s][reason=%s]", path.c_str(),
                   EscapeForLog(section).c_str(), EscapeForLog(key).c_str(), fault);
        return false;
    }
    std::string target;
    if (!ResolveWriteTarget(path, target)) {
        CONFIG_LOG(LOG_ERROR, "open file failed.");
        CONFIG_LOG(LOG_ERROR, "write config failed.[filePath=%s]", path.c_str());
        return false;
    }
    // Held from the read to the rename, so that no other writer's change is
    // read before and lost after.
    DirectoryLock lock(DirectoryOf(target), path);
    if (lock.Held()) {
        RemoveStaleTemporaries(target);
    }
    std::vector<std::string> lines;
    if (!LoadConfigLines(path, lines)) {
        return false;
    }
    std::ostringstream out;
    BuildConfigContent(lines, section, key, value, out);
    std::string content = out.str();
    // The rebuilt text always ends with a line feed; the file does not.
    bool written = ReplaceFileContent(target, lock, content.data(), content.size() - 1);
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
