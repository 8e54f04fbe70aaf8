/*
 * Manages one heap block together with its size and an ownership flag. Clear is the single release
 * path: the destructor calls it, and so do Attach and Alloc before taking a new block. It wipes an
 * owned block before freeing it. Extend copies the content into a larger zeroed block and then
 * wipes and frees the old one.
 */
#include "utils/bytebuffer/byte_buffer.h"

#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "utils/securec/securec.h"

#define BB_LOG(level, ...) ZEDO_LOG("bytebuffer", "src/utils/bytebuffer/byte_buffer", level, __VA_ARGS__)

namespace {

unsigned char HexValue(char c)
{
    // Accepts hex digits in either case; any other character gives 0, so "zz" decodes to byte 0.
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned char>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned char>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<unsigned char>(c - 'A' + 10);
    }
    return 0;
}

}  // namespace

ByteBuffer::ByteBuffer() : data(nullptr), size(0), owned(true) {}

ByteBuffer::ByteBuffer(unsigned char* data, uint64_t size, bool owned) : data(data), size(size), owned(owned) {}

ByteBuffer::~ByteBuffer()
{
    Clear();
}

void ByteBuffer::Clear()
{
    if (data != nullptr) {
        if (owned) {
            (void)memset_s(data, size, 0, size);
            std::free(data);
        }
        data = nullptr;
    }
    size = 0;
    // Ownership is reset here, so Attach takes ownership even after an earlier SetOwned(false).
    owned = true;
}

void ByteBuffer::Attach(unsigned char* block, uint64_t blockSize)
{
    Clear();
    data = block;
    size = blockSize;
}

bool ByteBuffer::Alloc(uint64_t newSize)
{
    Clear();
    if (newSize == 0) {
        return false;
    }
    // The extra zeroed byte past size keeps the content zero-terminated; size records only what
    // was asked.
    auto* block = static_cast<unsigned char*>(std::calloc(newSize + 1, 1));
    if (block == nullptr) {
        return false;
    }
    data = block;
    size = newSize;
    return true;
}

bool ByteBuffer::Extend(uint64_t extra)
{
    // An empty buffer grows by allocating, so Extend(0) on it fails just as Alloc(0) does.
    if (size == 0) {
        return Alloc(extra);
    }
    if (extra == 0) {
        return false;
    }
    auto* block = static_cast<unsigned char*>(std::calloc(size + extra, 1));
    if (block == nullptr) {
        return false;
    }
    // On a copy failure only the new block is freed, so the old block and its size stay as they
    // were.
    if (memcpy_s(block, size + extra, data, size) != 0) {
        BB_LOG(LOG_ERROR, "Copy buffer error.");
        std::free(block);
        return false;
    }
    (void)memset_s(data, size, 0, size);
    std::free(data);
    size += extra;
    data = block;
    return true;
}

uint64_t ByteBuffer::SetSize(uint64_t newSize)
{
    // For example, with size 10, SetSize(4) returns 4, while SetSize(12) or SetSize(0) returns 10
    // unchanged.
    if (newSize != 0 && newSize <= size) {
        size = newSize;
    }
    return size;
}

bool ByteBuffer::FromHexString(const char* text)
{
    if (text == nullptr) {
        return false;
    }
    // Integer division means a 7-character text yields 3 bytes. An empty or one-character text
    // gives 0, which Alloc rejects.
    uint64_t count = std::strlen(text) / 2;
    if (!Alloc(count)) {
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        // The first character of each pair is the high nibble: "4f" gives 16*4+15 = 79.
        data[i] = static_cast<unsigned char>(16 * HexValue(text[2 * i]) + HexValue(text[2 * i + 1]));
    }
    return true;
}
