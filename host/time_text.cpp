// UTC time text to struct timeval. Accepted, and nothing else:
//   YYYY-MM-DD HH:MM:SS  or  YYYY-MM-DDTHH:MM:SS
// each optionally followed by a fraction of 1 to 9 digits (kept to the
// microsecond, the rest cut off) and a trailing Z. Dates that do not exist
// and years before 1970 are refused.
#include <cstdint>
#include <string>

#include "platform/host_services.h"

namespace {

bool ReadDigits(const std::string& text, size_t pos, size_t count, int64_t& value)
{
    if (pos + count > text.size()) {
        return false;
    }
    value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

bool IsLeapYear(int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int64_t DaysInMonth(int64_t y, int64_t m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2;
    const int64_t era = y / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

bool UtilsGetTimevalByUtcTimeString(const std::string& text, struct timeval* value)
{
    if (value == nullptr || text.size() < 19) {
        return false;
    }
    int64_t year, month, day, hour, minute, second;
    if (!ReadDigits(text, 0, 4, year) || text[4] != '-' || !ReadDigits(text, 5, 2, month) || text[7] != '-' ||
        !ReadDigits(text, 8, 2, day) || (text[10] != ' ' && text[10] != 'T') || !ReadDigits(text, 11, 2, hour) ||
        text[13] != ':' || !ReadDigits(text, 14, 2, minute) || text[16] != ':' || !ReadDigits(text, 17, 2, second)) {
        return false;
    }
    size_t pos = 19;
    int64_t micros = 0;
    if (pos < text.size() && text[pos] == '.') {
        size_t digits = 0;
        for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
            if (digits < 6) {
                micros = micros * 10 + (text[pos] - '0');
            }
        }
        if (digits == 0 || digits > 9) {
            return false;
        }
        for (size_t i = digits; i < 6; ++i) {
            micros *= 10;
        }
    }
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    }
    if (pos != text.size()) {
        return false;
    }
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return false;
    }
    int64_t seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    value->tv_sec = static_cast<time_t>(seconds);
    value->tv_usec = static_cast<suseconds_t>(micros);
    return true;
}
