/*
 * Recognises a log's rotated copies by name and lists them as slots. ParseRotatedName checks one
 * directory entry against the log's base name and gives its scheme and order. ListRotatedCopies
 * reads the directory once and collects numbered and dated entries apart. It trims each list with
 * KeepNewest whenever it grows past twice the keep size. AppendSlots then sorts each list newest
 * first and merges the plain and .gz entries of one order into one slot.
 */
#include "utils/logsource/rotated_copies.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <tuple>

namespace {

constexpr size_t MAX_NUMBER_DIGITS = 6;
constexpr size_t DATE_DIGITS = 8;
constexpr const char* GZ_SUFFIX = ".gz";

bool AllDigits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of a string of at most 19 digits.
uint64_t Value(const std::string& digits)
{
    uint64_t value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

bool IsDate(const std::string& digits)
{
    if (digits.size() != DATE_DIGITS || !AllDigits(digits)) {
        return false;
    }
    uint64_t value = Value(digits);
    uint64_t year = value / 10000;
    uint64_t month = value / 100 % 100;
    uint64_t day = value % 100;
    // The date is split by division and remainder: 20240115 gives year 2024, month 1 and day 15.
    return year >= 1970 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

struct Entry {
    RotatedName name;
    std::string path;
};

// Newest first; within one place the plain copy first.
bool NewerFirst(const Entry& a, const Entry& b)
{
    // Tuples compare the order first, larger first. At equal order, !compressed is true for the
    // plain copy, so it comes before the .gz one.
    return std::make_tuple(a.name.order, !a.name.compressed) > std::make_tuple(b.name.order, !b.name.compressed);
}

void KeepNewest(std::vector<Entry>& entries, size_t count)
{
    if (entries.size() > count) {
        // nth_element leaves the count newest entries at the front, in no set order, and resize
        // keeps just those.
        std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count), entries.end(),
                         NewerFirst);
        entries.resize(count);
    }
}

void AppendSlots(std::vector<Entry>& entries, size_t maxSlots, std::vector<RotatedSlot>& out)
{
    std::sort(entries.begin(), entries.end(), NewerFirst);
    size_t slots = 0;
    for (size_t i = 0; i < entries.size();) {
        if (slots == maxSlots) {
            break;
        }
        RotatedSlot slot;
        slot.scheme = entries[i].name.scheme;
        slot.order = entries[i].name.order;
        // After sorting, entries of one order sit together, and each fills the plain or gz path of
        // the same slot. So a plain and a .gz entry of one order count as one slot toward
        // maxSlots.
        for (; i < entries.size() && entries[i].name.order == slot.order; ++i) {
            (entries[i].name.compressed ? slot.gzPath : slot.plainPath) = entries[i].path;
        }
        out.push_back(std::move(slot));
        ++slots;
    }
}

}  // namespace

bool ParseRotatedName(const std::string& base, const std::string& entry, RotatedName& out)
{
    // The entry must be longer than base plus its separator, so base itself, or base followed by a
    // lone separator, is refused.
    if (base.empty() || entry.size() <= base.size() + 1 || entry.compare(0, base.size(), base) != 0) {
        return false;
    }
    char separator = entry[base.size()];
    std::string rest = entry.substr(base.size() + 1);
    bool compressed = rest.size() > strlen(GZ_SUFFIX) &&
                      rest.compare(rest.size() - strlen(GZ_SUFFIX), std::string::npos, GZ_SUFFIX) == 0;
    if (compressed) {
        rest.resize(rest.size() - strlen(GZ_SUFFIX));
    }
    // A dated name takes its order from its eight digits, so 20240115 is newer than 20231231 by
    // plain comparison.
    if (IsDate(rest) && (separator == '-' || separator == '.')) {
        out.scheme = RotationScheme::DATED;
        out.order = Value(rest);
    } else if (separator == '.' && AllDigits(rest) && rest.size() <= MAX_NUMBER_DIGITS && rest[0] != '0') {
        out.scheme = RotationScheme::NUMBERED;
        // .1 is the newest: the order runs the other way from the number.
        out.order = UINT64_MAX - Value(rest);
    } else {
        return false;
    }
    out.compressed = compressed;
    return true;
}

bool ListRotatedCopies(const std::string& logPath, size_t maxPerScheme, std::vector<RotatedSlot>& out)
{
    out.clear();
    size_t slash = logPath.rfind('/');
    // A path without a slash lists the current directory. A file directly under root lists "/",
    // and entry paths are then built without a doubled slash.
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : logPath.substr(0, slash));
    std::string base = slash == std::string::npos ? logPath : logPath.substr(slash + 1);
    DIR* listing = opendir(dir.c_str());  // close-on-exec, as glibc opens it
    if (listing == nullptr) {
        return false;
    }
    // A place may hold two entries (plain and .gz): keep twice as many.
    size_t keep = 2 * maxPerScheme;
    std::vector<Entry> numbered;
    std::vector<Entry> dated;
    while (const dirent* e = readdir(listing)) {
        RotatedName name;
        if (!ParseRotatedName(base, e->d_name, name)) {
            continue;
        }
        std::vector<Entry>& entries = name.scheme == RotationScheme::NUMBERED ? numbered : dated;
        entries.push_back(Entry{name, dir + (dir == "/" ? "" : "/") + e->d_name});
        // Trimming only once a list passes twice the keep size holds each scheme to at most 2 *
        // keep + 1 entries. It costs one selection per keep entries added.
        if (entries.size() > 2 * keep) {
            KeepNewest(entries, keep);
        }
    }
    (void)closedir(listing);
    KeepNewest(numbered, keep);
    KeepNewest(dated, keep);
    AppendSlots(numbered, maxPerScheme, out);
    AppendSlots(dated, maxPerScheme, out);
    return true;
}
