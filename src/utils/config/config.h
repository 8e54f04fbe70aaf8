// A line-oriented settings file of "[section]" headers and "key=value" lines.
//
// Lookups read the file as a stream and stop at the first answer: only the
// first section of the wanted name is searched and its first matching key
// line wins; lines before the first header belong to no section. A write
// reads the whole file (at most 10 MiB), rebuilds its text with one key set
// (every line trimmed, the key replaced in place or added at the end of the
// first matching section, or a new section appended) and replaces the file
// with that text: the new text goes to a temporary file beside the target,
// is flushed to disk and renamed over it, so the file is always either the
// old or the new text. A symbolic link is followed: the file it points to
// is replaced. Nothing is cached and nothing is locked: callers that share a
// file serialise their calls to it.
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

#endif
