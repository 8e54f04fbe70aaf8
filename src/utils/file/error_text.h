// The text of an errno value for a log line: strerror_r into a zeroed
// 256-byte buffer. Take errno into a local before any other call can
// change it, then build the text where the message is logged.
#ifndef ZEDO_UTILS_FILE_ERROR_TEXT_H
#define ZEDO_UTILS_FILE_ERROR_TEXT_H

#include <cstring>

#include "utils/securec/securec.h"

constexpr size_t ERROR_TEXT_SIZE = 256;

class ErrorText {
public:
    explicit ErrorText(int error)
    {
        (void)memset_s(buffer, sizeof(buffer), 0, sizeof(buffer));
        // The GNU strerror_r may return a static text instead of filling ours.
        text = strerror_r(error, buffer, sizeof(buffer) - 1);
    }
    const char* Get() const { return text; }

    ErrorText(const ErrorText&) = delete;
    ErrorText& operator=(const ErrorText&) = delete;

private:
    char buffer[ERROR_TEXT_SIZE];
    const char* text;
};

#endif
