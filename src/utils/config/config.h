// A line-oriented settings file of "[section]" headers and "key=value" lines.
//
// Lookups read the file as a stream and stop at the first answer: only the
// first section of the wanted name is searched and its first matching key
// line wins; lines before the first header belong to no section. They open
// only a regular file (non-blocking, close-on-exec, checked with fstat), so a
// FIFO, socket, device or directory in the file's place fails at once.
//
// A write reads the whole file (at most 10 MiB), rebuilds its text with one
// key set (every line trimmed, the key replaced in place or added at the end
// of the first matching section, or a new section appended) and replaces the
// file with that text. An item that would change the file's structure (a
// line break or zero byte anywhere, a key that starts with "[" or holds "=",
// a section that holds "]") is refused and the file left alone.
//
// The replacement: the new text goes to an unnamed file (O_TMPFILE) created
// 0600 in the target's directory, or, where the file system has none, to a
// named one ".<name>.tmp.XXXXXX" created 0600; it is written and synced, then
// takes the old file's owner (where allowed) and mode, is named and renamed
// over the target, and the directory is synced. Readers see the old text or
// the new one, whole, and take no lock. A symbolic link is followed: the file
// it points to is replaced. Where no new file can be made in the directory,
// or the file has more than one hard link, the file is instead truncated and
// rewritten in place (it keeps its inode), which a reader may see half done.
//
// Writers exclude each other with flock on the target's directory, held from
// the read to the rename, so concurrent writes of different keys all land,
// also from different processes. The kernel drops the lock of a killed
// writer; the next writer removes a named temporary such a writer left.
// Nothing is cached.
#ifndef ZEDO_UTILS_CONFIG_CONFIG_H
#define ZEDO_UTILS_CONFIG_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

constexpr size_t CONFIG_LINE_BUFFER_SIZE = 1024;
constexpr size_t CONFIG_INT_BUFFER_SIZE = 64;

using ConfigKeyList = std::vector<std::pair<std::string, std::string>>;

// True when key is found in section; value is left untouched otherwise.
bool ReadConfigString(const std::string& path, const std::string& section, const std::string& key,
                      std::string& value);
// True when the key's text starts with a decimal integer (stored in value).
bool ReadConfigInt(const std::string& path, const std::string& section, const std::string& key, int32_t& value);
// True when the file was replaced by its text with key set to value.
bool WriteConfigString(const std::string& path, const std::string& section, const std::string& key,
                       const std::string& value);
bool WriteConfigInt(const std::string& path, const std::string& section, const std::string& key, int32_t value);
// Appends (section, key) for every key line in file order ("" as the section
// of keys before the first header). False when the file cannot be opened.
bool ListConfigKeys(const std::string& path, ConfigKeyList& keys);

// ---- Steps of the operations above, on text --------------------------------
// The lookup over a stream of lines.
bool FindConfigValue(std::istream& stream, const std::string& section, const std::string& key, std::string& value);
// value = the trimmed text after the first '=' when the trimmed text before
// it equals key.
bool ParseKeyValueLine(const std::string& line, const std::string& key, std::string& value);
// The trimmed text before the first '=' equals key.
bool IsKeyLine(const std::string& line, const std::string& key);
// One line of ListConfigKeys: a header changes currentSection, a key line
// appends (currentSection, key).
void ParseConfigLine(const std::string& line, ConfigKeyList& keys, std::string& currentSection);
// The file's lines (split at every line feed); empty for a missing, empty or
// non-regular path. False when the file cannot be read.
bool LoadConfigLines(const std::string& path, std::vector<std::string>& lines);
// The lines with key set in section, each followed by a line feed.
void BuildConfigContent(const std::vector<std::string>& lines, const std::string& section, const std::string& key,
                        const std::string& value, std::ostringstream& out);
// Splits a text at every line feed (n line feeds give n + 1 pieces).
void SplitConfigText(const std::string& text, std::vector<std::string>& lines);
// Why (section, key, value) cannot be written without changing the file's
// structure, as a short text for the log; nullptr when it can be written.
const char* ConfigItemFault(const std::string& section, const std::string& key, const std::string& value);
// A new, empty temporary file for a write of target, opened write-only and
// close-on-exec with mode 0600: unnamed in target's directory (tempPath
// empty), or named beside it (tempPath set). -1 with errno on failure.
int CreateConfigTempFile(const std::string& target, bool unnamed, std::string& tempPath);

#endif
