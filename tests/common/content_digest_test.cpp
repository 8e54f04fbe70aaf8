// The repeat filter's digest: SipHash-2-4 as its reference vectors give it
// (key 00..0f, messages 00, 00 01, ...), and a per-process key.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/basecomm/common/content_digest.h"

namespace {

SipKey ReferenceKey()
{
    SipKey key;
    key.k0 = 0x0706050403020100ULL;
    key.k1 = 0x0f0e0d0c0b0a0908ULL;
    return key;
}

std::vector<unsigned char> Counting(size_t size)
{
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(i);
    }
    return bytes;
}

TEST(ContentDigest, SipHashMatchesTheReferenceVectors)
{
    struct Case {
        size_t size;  // of the message 00 01 02 ...
        uint64_t expected;
    };
    // Lengths 0, 1, 7, 8 and 15 cover the empty message, the padding of a
    // partial word, a whole word and a word followed by a partial one.
    const Case cases[] = {
        {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
        {8, 0x93f5f5799a932462ULL},  {15, 0xa129ca6149be45e5ULL},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> message = Counting(c.size);
        EXPECT_EQ(SipHash64(ReferenceKey(), message.data(), message.size()), c.expected) << c.size;
    }
    // The 128-bit output of the empty message: a3 81 7f 04 ba 25 a8 e6 | 6d f6 72 14 c7 55 02 93.
    ContentDigest wide = SipHash128(ReferenceKey(), nullptr, 0);
    EXPECT_EQ(wide.low, 0xe6a825ba047f81a3ULL);
    EXPECT_EQ(wide.high, 0x930255c71472f66dULL);
}

TEST(ContentDigest, EqualTextsEqualDigestsAndAnyChangeShows)
{
    const std::string content = R"({"path":"/var/www/a.php","size":1})";
    EXPECT_TRUE(DigestContent(content) == DigestContent(std::string(content)));
    for (const std::string& other : {std::string(R"({"path":"/var/www/b.php","size":1})"), content + " ",
                                     content.substr(1), std::string()}) {
        EXPECT_FALSE(DigestContent(content) == DigestContent(other)) << other;
    }
}

}  // namespace
