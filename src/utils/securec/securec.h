// Bounds-checking memory and formatting functions. Every function takes the
// size of its destination and never writes past it. Compiled into the
// library with hidden visibility, so a host's own functions of these names
// never meet ours.
//
// memcpy_s, memset_s, memmove_s return 0 on success and an errno value on
// failure (EINVAL: null pointer or zero-sized destination; ERANGE: count
// larger than the destination; EOVERLAP: memcpy_s source and destination
// overlap). A failed memcpy_s zeroes the destination, so no partial copy is
// mistaken for data.
#ifndef ZEDO_UTILS_SECUREC_SECUREC_H
#define ZEDO_UTILS_SECUREC_SECUREC_H

#include <cstddef>

#ifndef EOVERLAP
#define EOVERLAP 54
#endif

extern "C" {

int memcpy_s(void* dest, size_t destMax, const void* src, size_t count);
int memset_s(void* dest, size_t destMax, int value, size_t count);
int memmove_s(void* dest, size_t destMax, const void* src, size_t count);

// Writes at most min(count, destMax - 1) characters and a terminating zero.
// Returns the number of characters written, or -1 on a null argument, a
// zero-sized destination or when the output had to be cut (the destination
// then holds the cut text).
int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// sscanf with sizes: every %s, %c and %[ conversion that assigns takes two
// arguments, the destination and its size in bytes as an unsigned int; the
// text stored, with its terminating zero (none for %c), never exceeds it.
// Returns the number of assigned conversions, or -1 (EOF) when the input
// ends before the first conversion or an argument is invalid.
int sscanf_s(const char* buffer, const char* format, ...);

}

#endif
