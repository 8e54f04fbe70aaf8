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
#include "utils/safeio/atomic_replace.h"
#include "utils/file/error_text.h"
#include "utils/file/my_file.h"
#include "utils/safeio/posix_io.h"
#include "utils/securec/securec.h"

#define CONFIG_LOG(level, ...) ZEDO_LOG("config", "src/utils/config/config", level, __VA_ARGS__)

namespace {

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
        UniqueFd fd(OpenRegularForRead(path.c_str()));
        if (!fd) {
            notRegular = IsNotRegularFileError(errno);
            return;
        }
        buffer.reset(new (std::nothrow) __gnu_cxx::stdio_filebuf<char>(fd.Get(), std::ios::in));
        if (buffer == nullptr || !buffer->is_open()) {
            buffer.reset();
            return;
        }
        (void)fd.Release();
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

// The lines of the file a write opened: none for a new or empty file.
bool LoadOpenConfigLines(const AtomicReplace& replace, const std::string& path, std::vector<std::string>& lines)
{
    lines.clear();
    if (replace.Current() < 0 || replace.CurrentInfo().st_size <= 0) {
        return true;
    }
    ByteBuffer buffer;
    if (!ReadOpenFile(replace.Current(), path.c_str(), buffer)) {
        CONFIG_LOG(LOG_ERROR, "read file failed.[filePaht=%s]", path.c_str());
        return false;
    }
    // Every byte is kept, zero bytes too: the text is not cut at the first.
    SplitConfigText(std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize()), lines);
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
        if (line.empty() || line[0] == CONFIG_COMMENT_CHAR) {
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
    if (text.empty() || text[0] == CONFIG_COMMENT_CHAR) {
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
    // The file's final line feed ends its last line; it starts no empty one.
    if (lines.size() > 1 && lines.back().empty()) {
        lines.pop_back();
    }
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
    SplitConfigText(std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize()), lines);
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
        if (!found && !line.empty() && line[0] != CONFIG_COMMENT_CHAR) {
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
    static const std::string LINE_BREAK_CHARS("\r\n", 2);
    static const std::string ZERO_BYTE(1, '\0');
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
        if (part.text.find_first_of(LINE_BREAK_CHARS) != std::string::npos) {
            return part.lineBreak;
        }
        if (part.text.find(ZERO_BYTE) != std::string::npos) {
            return part.zero;
        }
    }
    if (section.find(']') != std::string::npos) {
        return "section holds ]";
    }
    // The readers take no header of an empty or blank section ("[]", "[ ]"),
    // so the key would land in the section before it.
    if (section.empty()) {
        return "empty section";
    }
    if (Trim(section).empty()) {
        return "blank section";
    }
    // The key line is read back after trimming: "[" first makes it a header,
    // "#" first a comment, and an "=" in the key moves the split between key
    // and value; a line with nothing before its "=" is no key line.
    std::string trimmedKey = Trim(key);
    if (trimmedKey.empty()) {
        return key.empty() ? "empty key" : "blank key";
    }
    if (trimmedKey[0] == '[') {
        return "key starts with [";
    }
    if (trimmedKey[0] == CONFIG_COMMENT_CHAR) {
        return "key starts with #";
    }
    if (key.find('=') != std::string::npos) {
        return "key holds =";
    }
    // A line the readers cannot hold in their buffer ends their reading: the
    // key and every key after it would be lost to them.
    if (section.size() + 2 >= CONFIG_LINE_BUFFER_SIZE || key.size() + 1 + value.size() >= CONFIG_LINE_BUFFER_SIZE) {
        return "line too long";
    }
    return nullptr;
}

int CreateConfigTempFile(const std::string& target, bool unnamed, std::string& tempPath)
{
    return CreateReplacementTemp(target, unnamed, tempPath);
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
    // The lock is held from the read to the rename, so that no other
    // writer's change is read before and lost after.
    AtomicReplace replace("config");
    if (!replace.Begin(path)) {
        CONFIG_LOG(LOG_ERROR, "write config failed.[filePath=%s]", path.c_str());
        return false;
    }
    std::vector<std::string> lines;
    if (!LoadOpenConfigLines(replace, path, lines)) {
        return false;
    }
    std::ostringstream out;
    BuildConfigContent(lines, section, key, value, out);
    std::string content = out.str();
    // Every line of the rebuilt text, the last one too, ends with a line feed.
    bool written = replace.Write(content.data(), content.size()) && replace.Commit();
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
