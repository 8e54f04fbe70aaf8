// The rotated copies of a log, found by name beside it, in rotation order.
//
// Names taken (base is the log's file name; each may end in ".gz"):
//  - numbered: base.N, N from 1 to 999999 without leading zeros; a higher
//    number is older (each rotation shifts the copies up by one);
//  - dated: base-YYYYMMDD and base.YYYYMMDD (a valid calendar date); an
//    older date is older.
// The two schemes are never compared with each other: a log is rotated one
// way or the other, and a copy's newer copies are those of its own scheme.
//
// ParseRotatedName works on text only. ListRotatedCopies reads the directory
// once and keeps, of each scheme, only the newest maxPerScheme places, so a
// directory full of files costs one pass and bounded memory.
#ifndef ZEDO_UTILS_LOGSOURCE_ROTATED_COPIES_H
#define ZEDO_UTILS_LOGSOURCE_ROTATED_COPIES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class RotationScheme { NUMBERED, DATED };

struct RotatedName {
    RotationScheme scheme = RotationScheme::NUMBERED;
    uint64_t order = 0;  // larger: rotated later (newer)
    bool compressed = false;
};

// One place in the rotation order, with its plain copy, its compressed copy
// or both (both while gzip is at work on it).
struct RotatedSlot {
    RotationScheme scheme = RotationScheme::NUMBERED;
    uint64_t order = 0;
    std::string plainPath;  // empty when there is none
    std::string gzPath;     // empty when there is none
};

// True when entry names a rotated copy of the log whose file name is base.
bool ParseRotatedName(const std::string& base, const std::string& entry, RotatedName& out);

// The places of the log at logPath (a resolved path): the numbered ones
// first, then the dated ones, each scheme newest first. False when the
// directory cannot be read (out is then empty).
bool ListRotatedCopies(const std::string& logPath, size_t maxPerScheme, std::vector<RotatedSlot>& out);

#endif
