/*
 * Implements the bounds-checked memory and formatting calls with C linkage, on top of the standard
 * library. The memory functions check null pointers and a zero destination size first, and only
 * then copy, fill or move. memcpy_s also zeroes the whole destination on each later failure.
 * snprintf_s caps vsnprintf and turns a cut output into -1. sscanf_s walks the format itself with
 * ParseConversion and calls sscanf once per assigning conversion, with a width derived from the
 * buffer size and a trailing %n that tells how far the input was used.
 */
#include "utils/securec/securec.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool Overlaps(const void* a, const void* b, size_t count)
{
    auto pa = reinterpret_cast<uintptr_t>(a);
    auto pb = reinterpret_cast<uintptr_t>(b);
    // The gap between the lower and the higher address is compared with count. For example, a at
    // 100 and b at 104 overlap for count 8 (4 < 8) but not for count 4.
    return pa < pb ? pb - pa < count : pa - pb < count;
}

// Keeps the compiler from dropping a wipe of memory that is freed next.
void CompilerBarrier(void* p)
{
    // The empty asm takes the pointer and claims to touch memory, so the preceding memset has to
    // be kept.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// One conversion of a scanf format, as far as sscanf_s needs to know it.
struct Conversion {
    size_t end = 0;          // index just past the conversion
    bool assigns = false;    // not suppressed with '*'
    bool sized = false;      // %s, %c or %[: takes a buffer size
    bool hasWidth = false;
    size_t widthPos = 0;     // where a width would be inserted
    char type = 0;
};

// Parses the conversion that starts at format[pos] == '%'. Returns false on
// a malformed conversion.
bool ParseConversion(const char* format, size_t pos, Conversion& conv)
{
    size_t i = pos + 1;
    if (format[i] == '*') {
        ++i;
    } else {
        conv.assigns = true;
    }
    // widthPos is just after '%' or '*', which is where a width is read from or a computed width
    // is inserted.
    conv.widthPos = i;
    while (format[i] >= '0' && format[i] <= '9') {
        conv.hasWidth = true;
        ++i;
    }
    // Length modifiers are skipped, doubled ones such as hh and ll included, so type is the
    // conversion letter.
    while (format[i] != '\0' && std::strchr("hljztL", format[i]) != nullptr) {
        ++i;
    }
    conv.type = format[i];
    if (conv.type == '\0') {
        return false;
    }
    if (conv.type == '[') {
        ++i;
        if (format[i] == '^') {
            ++i;
        }
        // A ']' directly after '[' or '[^' belongs to the set, so "%[]a]" reads ']' and 'a' and
        // the set closes at the second ']'.
        if (format[i] == ']') {
            ++i;
        }
        while (format[i] != '\0' && format[i] != ']') {
            ++i;
        }
        if (format[i] != ']') {
            return false;
        }
    }
    conv.sized = conv.type == 's' || conv.type == 'c' || conv.type == '[';
    conv.end = i + 1;
    return true;
}

}  // namespace

extern "C" {

int memcpy_s(void* dest, size_t destMax, const void* src, size_t count)
{
    if (dest == nullptr || destMax == 0) {
        return EINVAL;
    }
    // count 0 succeeds before src is checked, so a null source with count 0 returns 0 and leaves
    // dest untouched.
    if (count == 0) {
        return 0;
    }
    if (src == nullptr) {
        std::memset(dest, 0, destMax);
        return EINVAL;
    }
    if (count > destMax) {
        std::memset(dest, 0, destMax);
        return ERANGE;
    }
    if (Overlaps(dest, src, count)) {
        std::memset(dest, 0, destMax);
        return EOVERLAP;
    }
    std::memcpy(dest, src, count);
    return 0;
}

int memset_s(void* dest, size_t destMax, int value, size_t count)
{
    if (dest == nullptr || destMax == 0) {
        return EINVAL;
    }
    int result = 0;
    // An oversized count is cut to destMax and the fill still happens. For example, destMax 8 and
    // count 12 set 8 bytes and return ERANGE.
    if (count > destMax) {
        count = destMax;
        result = ERANGE;
    }
    std::memset(dest, value, count);
    CompilerBarrier(dest);
    return result;
}

int memmove_s(void* dest, size_t destMax, const void* src, size_t count)
{
    if (dest == nullptr || destMax == 0) {
        return EINVAL;
    }
    if (count == 0) {
        return 0;
    }
    if (src == nullptr) {
        return EINVAL;
    }
    // Unlike memcpy_s, a failure here leaves dest as it was, and overlapping ranges are allowed.
    if (count > destMax) {
        return ERANGE;
    }
    std::memmove(dest, src, count);
    return 0;
}

int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...)
{
    if (dest == nullptr || destMax == 0 || format == nullptr) {
        return -1;
    }
    // For example, destMax 10 and count 20 give limit 9 and a 10-byte buffer for vsnprintf. A
    // 12-character output then returns -1 with 9 characters kept. count 5 caps the text at 5 even
    // though room remains.
    size_t limit = count < destMax - 1 ? count : destMax - 1;
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(dest, limit + 1, format, args);
    va_end(args);
    if (written < 0) {
        // An encoding error from vsnprintf leaves an empty string rather than undefined bytes.
        dest[0] = '\0';
        return -1;
    }
    return static_cast<size_t>(written) > limit ? -1 : written;
}

// Runs the format one assigning conversion at a time through sscanf, so that
// each sized conversion can be given a width that fits its buffer.
int sscanf_s(const char* buffer, const char* format, ...)
{
    if (buffer == nullptr || format == nullptr) {
        return EOF;
    }
    va_list args;
    va_start(args, format);
    int assigned = 0;
    const char* input = buffer;
    size_t segmentStart = 0;
    size_t pos = 0;
    while (format[pos] != '\0') {
        if (format[pos] != '%') {
            ++pos;
            continue;
        }
        // A "%%" is passed over and stays in the literal text that the next segment sends to
        // sscanf.
        if (format[pos + 1] == '%') {
            pos += 2;
            continue;
        }
        Conversion conv;
        if (!ParseConversion(format, pos, conv)) {
            break;
        }
        // Suppressed conversions take no argument and are not cut out. They stay in the segment
        // handed to sscanf with the next assigning conversion.
        if (!conv.assigns || conv.type == 'n') {
            if (conv.type == 'n' && conv.assigns) {
                break;  // %n is not supported: it would report offsets of one segment only
            }
            pos = conv.end;
            continue;
        }
        void* target = va_arg(args, void*);
        // The segment holds the literal text and suppressed conversions since the previous
        // assigning conversion, up to the width position. For "key=%s", it is "key=%".
        std::string segment(format + segmentStart, conv.widthPos - segmentStart);
        if (conv.sized) {
            unsigned int size = va_arg(args, unsigned int);
            if (target == nullptr || size == 0) {
                break;
            }
            if (!conv.hasWidth) {
                // With no width, %c gets 1 and %s or %[ gets size - 1 to leave room for the zero.
                // Size 16 turns %s into %15s.
                segment += std::to_string(conv.type == 'c' ? 1U : size - 1);
            } else {
                unsigned long width = std::strtoul(format + conv.widthPos, nullptr, 10);
                // A given width must fit with its zero. Width 15 for %s needs 16 bytes, so width
                // 16 with size 16 stops the scan.
                if (width + (conv.type == 'c' ? 0 : 1) > size) {
                    break;
                }
            }
        } else if (target == nullptr) {
            break;
        }
        segment.append(format + conv.widthPos, conv.end - conv.widthPos);
        // %n stores how many input characters this segment used, which moves input to where the
        // next segment starts.
        segment += "%n";
        int consumed = 0;
        int result = std::sscanf(input, segment.c_str(), target, &consumed);
        // End of input before any assignment is EOF. After some assignments it is the count so
        // far.
        if (result == EOF) {
            va_end(args);
            return assigned == 0 ? EOF : assigned;
        }
        if (result < 1) {
            break;
        }
        ++assigned;
        input += consumed;
        pos = conv.end;
        segmentStart = pos;
    }
    va_end(args);
    return assigned;
}

}  // extern "C"
