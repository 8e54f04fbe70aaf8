#include "utils/bytebuffer/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

TEST(ByteBuffer, AllocGivesAZeroedBlockWithATerminatingZero)
{
    ByteBuffer buffer;
    EXPECT_FALSE(buffer.Alloc(0));
    EXPECT_FALSE(buffer.IsValid());
    ASSERT_TRUE(buffer.Alloc(5));
    EXPECT_EQ(buffer.GetSize(), 5U);
    for (int i = 0; i <= 5; ++i) {
        EXPECT_EQ(buffer.GetData()[i], 0);
    }
}

TEST(ByteBuffer, ExtendKeepsContent)
{
    ByteBuffer buffer;
    ASSERT_TRUE(buffer.Extend(3)) << "extending an empty buffer allocates";
    std::memcpy(buffer.GetData(), "abc", 3);
    EXPECT_FALSE(buffer.Extend(0));
    ASSERT_TRUE(buffer.Extend(4));
    EXPECT_EQ(buffer.GetSize(), 7U);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.GetData()), 7), std::string("abc\0\0\0\0", 7));
}

TEST(ByteBuffer, SetSizeOnlyShrinks)
{
    struct Case {
        uint64_t request;
        uint64_t expected;
    } cases[] = {{0, 10}, {11, 10}, {10, 10}, {4, 4}};
    for (const Case& c : cases) {
        ByteBuffer buffer;
        ASSERT_TRUE(buffer.Alloc(10));
        EXPECT_EQ(buffer.SetSize(c.request), c.expected) << c.request;
        EXPECT_EQ(buffer.GetSize(), c.expected);
    }
}

TEST(ByteBuffer, BorrowedBlockIsNotFreedAndAttachedOneIs)
{
    unsigned char borrowed[4] = {1, 2, 3, 4};
    {
        ByteBuffer view(borrowed, sizeof(borrowed), false);
        view.Clear();
        EXPECT_FALSE(view.IsValid());
    }
    EXPECT_EQ(borrowed[3], 4) << "a borrowed block is neither wiped nor freed";

    ByteBuffer owner;
    auto* block = static_cast<unsigned char*>(std::calloc(8, 1));
    owner.Attach(block, 8);
    EXPECT_EQ(owner.GetData(), block);
    EXPECT_EQ(owner.GetSize(), 8U);
}

TEST(ByteBuffer, FromHexString)
{
    struct Case {
        const char* text;
        bool ok;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"0100007F", true, {0x01, 0x00, 0x00, 0x7F}},
        {"abc", true, {0xAB}},
        {"zz", true, {0x00}},
        {"fE", true, {0xFE}},
        {"a", false, {}},
        {"", false, {}},
        {nullptr, false, {}},
    };
    for (const Case& c : cases) {
        ByteBuffer buffer;
        EXPECT_EQ(buffer.FromHexString(c.text), c.ok) << (c.text ? c.text : "(null)");
        EXPECT_EQ(std::vector<unsigned char>(buffer.GetData(), buffer.GetData() + buffer.GetSize()), c.bytes);
    }
}
