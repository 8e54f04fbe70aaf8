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
// file with that text, every line of it ended by a line feed (a last line
// without one gets it); every other byte of the file, a zero byte too, is
// kept. An item that could not be read back as written is refused (false,
// one error log naming it, the file untouched): a line break or zero byte
// anywhere, an empty or blank section or one that holds "]", a key that is
// blank, starts with "[" or "#" or holds "=", and a header or key line of
// CONFIG_LINE_BUFFER_SIZE bytes or more, which would end the readers'
// reading. The value itself is never logged.
//
// The replacement is the one of atomic_replace.h: the path is opened once,
// under the protected-symlinks rule of safe_open.h (a symbolic link is
// followed, and the file it points to replaced, unless another user planted
// it in a shared sticky directory), the writers' lock is taken (a lock file
// only the file's writers can open; a wait of ATOMIC_LOCK_WAIT_MS at most for
// one other writer), the file opened is read and replaced by a new one of the
// same owner and mode (renamed over it, synced), or rewritten in place where
// no new file can be made or it has other hard links. A write that fails
// leaves the old bytes. Readers take no lock and see the old text or the new
// one, whole (except during an in-place rewrite). Nothing is cached.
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
// A line whose first character (after trimming) is this is a comment.
constexpr char CONFIG_COMMENT_CHAR = '#';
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
// The file's lines (as SplitConfigText gives them); empty for a missing,
// empty or non-regular path. False when the file cannot be read.
bool LoadConfigLines(const std::string& path, std::vector<std::string>& lines);
// The lines with key set in section, each followed by a line feed.
void BuildConfigContent(const std::vector<std::string>& lines, const std::string& section, const std::string& key,
                        const std::string& value, std::ostringstream& out);
// Splits a text into its lines at every line feed: n line feeds give n + 1
// pieces, or n when the text ends with one (a final line feed ends the last
// line and starts no empty one).
void SplitConfigText(const std::string& text, std::vector<std::string>& lines);
// Why (section, key, value) cannot be written without changing the file's
// structure, as a short text for the log; nullptr when it can be written.
const char* ConfigItemFault(const std::string& section, const std::string& key, const std::string& value);
// A new, empty temporary file for a write of target, opened write-only and
// close-on-exec with mode 0600: unnamed in target's directory (tempPath
// empty), or named beside it (tempPath set). -1 with errno on failure.
int CreateConfigTempFile(const std::string& target, bool unnamed, std::string& tempPath);

#endif
