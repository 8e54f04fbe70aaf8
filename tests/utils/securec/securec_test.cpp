/*
 * Checks the bounds-checked memory and formatting functions. Each takes the destination's size and
 * returns an error code such as ERANGE, EINVAL or EOVERLAP instead of writing past it. snprintf_s
 * and sscanf_s cut text to the room they are given.
 */
#include "utils/securec/securec.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

TEST(MemcpyS, CopiesWithinBoundsAndRefusesTheRest)
{
    char dest[8];
    EXPECT_EQ(memcpy_s(dest, sizeof(dest), "abcdefgh", 8), 0);
    EXPECT_EQ(std::string(dest, 8), "abcdefgh");
    EXPECT_EQ(memcpy_s(dest, sizeof(dest), "abcdefghi", 9), ERANGE);
    EXPECT_EQ(std::string(dest, 8), std::string(8, '\0')) << "a refused copy leaves no partial data";
    EXPECT_EQ(memcpy_s(nullptr, 8, "a", 1), EINVAL);
    EXPECT_EQ(memcpy_s(dest, sizeof(dest), nullptr, 1), EINVAL);
    // The source starts two bytes into the destination, so the two ranges overlap.
    EXPECT_EQ(memcpy_s(dest, sizeof(dest), dest + 2, 4), EOVERLAP);
    EXPECT_EQ(memcpy_s(dest, sizeof(dest), "x", 0), 0);
}

TEST(MemsetAndMemmoveS, StayWithinTheDestination)
{
    char dest[8] = "abcdefg";
    // A count of 10 against a size of 4 fills only those 4 bytes and still returns ERANGE.
    EXPECT_EQ(memset_s(dest, 4, 'x', 10), ERANGE);
    EXPECT_EQ(std::string(dest), "xxxxefg");
    // The overlapping move copies xxxef from one byte in down to the front.
    EXPECT_EQ(memmove_s(dest, sizeof(dest), dest + 1, 5), 0);
    EXPECT_EQ(std::string(dest, 5), "xxxef");
    EXPECT_EQ(memmove_s(dest, 4, dest + 1, 5), ERANGE);
    EXPECT_EQ(memset_s(nullptr, 1, 0, 1), EINVAL);
}

TEST(SnprintfS, CountsAndCuts)
{
    char buf[8];
    EXPECT_EQ(snprintf_s(buf, sizeof(buf), sizeof(buf) - 1, "%d", 1234), 4);
    EXPECT_STREQ(buf, "1234");
    // The count is 7, so nine digits are cut to 1234567 plus a terminator and -1 is returned.
    EXPECT_EQ(snprintf_s(buf, sizeof(buf), sizeof(buf) - 1, "%s", "123456789"), -1);
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(snprintf_s(buf, sizeof(buf), 3, "%s", "abcd"), -1) << "count below the buffer size also cuts";
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(snprintf_s(buf, 0, 3, "x"), -1);
}

TEST(SscanfS, ReadsNumbersAndSizedStrings)
{
    unsigned long value = 0;
    EXPECT_EQ(sscanf_s("8192\n", "%lu", &value), 1);
    EXPECT_EQ(value, 8192UL);
    EXPECT_EQ(sscanf_s("abc", "%lu", &value), 0);
    EXPECT_EQ(sscanf_s("", "%lu", &value), EOF);

    char name[5];
    // %*s skips Name: without storing it, and the size after name bounds the %s. So bash fits,
    // while longername is cut to four characters and a terminator.
    EXPECT_EQ(sscanf_s("Name:\tbash\n", "%*s %s", name, 5U), 1);
    EXPECT_STREQ(name, "bash");
    EXPECT_EQ(sscanf_s("Name:\tlongername\n", "%*s %s", name, 5U), 1);
    EXPECT_STREQ(name, "long") << "the text is cut to the buffer";

    unsigned int r = 0, e = 0, s = 0, f = 0;
    EXPECT_EQ(sscanf_s("Uid:\t0\t1\t2\t3\n", "%*s %u %u %u %u", &r, &e, &s, &f), 4);
    EXPECT_EQ(f, 3U);
    long inode = 0;
    EXPECT_EQ(sscanf_s("socket:[12345]", "socket:[%ld", &inode), 1);
    EXPECT_EQ(inode, 12345);
}
