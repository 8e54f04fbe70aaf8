// Configuration text: the lookup, the key lister and the rebuild of a file
// with one key set. The rebuild keeps every line (trimmed) in its place, so
// its output has at least as many lines as the input and ends with a line
// feed; setting the same key again gives the same text. An item the writer
// accepts adds at most one header and one key line as the readers see them:
// nothing it carries can start a line of its own.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "host_control.h"
#include "utils/config/config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    host::SetLogThreshold(3);
    return 0;
}

namespace {

size_t CountLines(const std::string& text)
{
    size_t count = 0;
    for (char c : text) {
        count += c == '\n' ? 1 : 0;
    }
    return count;
}

// Section headers and key lines among the lines, as the readers see them.
// A parsed section name is trimmed, so it is never the blank sentinel.
void CountStructure(const std::vector<std::string>& lines, size_t& headers, size_t& keyLines)
{
    const std::string sentinel = " ";
    ConfigKeyList keys;
    headers = 0;
    for (const std::string& line : lines) {
        std::string section = sentinel;
        ParseConfigLine(line, keys, section);
        headers += section != sentinel ? 1 : 0;
    }
    keyLines = keys.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first line chooses "section/key/value" (key "k" and value "v" when
    // left out); the rest is the file.
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t cut = input.find('\n');
    std::string selector = cut == std::string::npos ? input : input.substr(0, cut);
    std::string file = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    size_t slash = selector.find('/');
    std::string section = slash == std::string::npos ? selector : selector.substr(0, slash);
    std::string key = slash == std::string::npos ? std::string("k") : selector.substr(slash + 1);
    size_t valueSlash = key.find('/');
    std::string item = valueSlash == std::string::npos ? std::string("v") : key.substr(valueSlash + 1);
    key = valueSlash == std::string::npos ? key : key.substr(0, valueSlash);

    std::istringstream stream(file);
    std::string value;
    (void)FindConfigValue(stream, section, key, value);

    ConfigKeyList keys;
    std::string currentSection;
    std::istringstream listing(file);
    std::string line;
    while (std::getline(listing, line)) {
        ParseConfigLine(line, keys, currentSection);
    }

    std::vector<std::string> lines;
    SplitConfigText(file, lines);
    std::ostringstream out;
    BuildConfigContent(lines, section, key, "v", out);
    std::string rebuilt = out.str();
    if (rebuilt.empty() || rebuilt.back() != '\n' || CountLines(rebuilt) < lines.size()) {
        __builtin_trap();
    }
    std::vector<std::string> again;
    SplitConfigText(rebuilt, again);
    std::ostringstream second;
    BuildConfigContent(again, section, key, "v", second);
    // A section or key that the written line cannot carry back (a line break,
    // a zero byte, blanks the trimming removes, a key that reads as a comment,
    // a header or holds '=') is not matched again; every other rebuild is a
    // fixed point.
    const std::string blanks("\r\n\t\v\f \0", 7);
    bool carried = section.find_first_of(blanks) == std::string::npos &&
                   key.find_first_of(blanks + "=") == std::string::npos &&
                   (key.empty() || (key[0] != '#' && key[0] != '['));
    if (carried && second.str() != rebuilt) {
        __builtin_trap();
    }

    if (ConfigItemFault(section, key, item) == nullptr) {
        std::ostringstream written;
        BuildConfigContent(lines, section, key, item, written);
        std::vector<std::string> after;
        SplitConfigText(written.str(), after);
        size_t headersBefore = 0;
        size_t keysBefore = 0;
        size_t headersAfter = 0;
        size_t keysAfter = 0;
        CountStructure(lines, headersBefore, keysBefore);
        CountStructure(after, headersAfter, keysAfter);
        if (headersAfter > headersBefore + 1 || keysAfter > keysBefore + 1) {
            __builtin_trap();
        }
    }
    return 0;
}
