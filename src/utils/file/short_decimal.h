// Decimal numbers in kernel text (/proc entries, socket tables, descriptor
// links), read many thousands of times in one scan.
#ifndef ZEDO_UTILS_FILE_SHORT_DECIMAL_H
#define ZEDO_UTILS_FILE_SHORT_DECIMAL_H

#include <cstdint>

// The number spelt by the run of decimal digits at the start of text, when
// that run is 1 to SHORT_DECIMAL_MAX_DIGITS digits long: what sscanf "%ld"
// or "%lu" read from such a text, without their cost. False for anything
// else (no digit first, a sign, blanks, a longer run); the caller then asks
// sscanf_s, so every text still reads as it always did.
constexpr int SHORT_DECIMAL_MAX_DIGITS = 18;  // never overflows a long

inline bool ReadShortDecimal(const char* text, uint64_t& value)
{
    uint64_t result = 0;
    int digits = 0;
    while (text[digits] >= '0' && text[digits] <= '9') {
        if (digits == SHORT_DECIMAL_MAX_DIGITS) {
            return false;
        }
        result = result * 10 + static_cast<uint64_t>(text[digits] - '0');
        ++digits;
    }
    if (digits == 0) {
        return false;
    }
    value = result;
    return true;
}

#endif
