// An owning block of bytes with an explicit size.
//
// A block made by Alloc is one byte longer than asked and all zero, so the
// content can be read as a zero-terminated text. An owned block is wiped
// before it is freed. Blocks come from calloc; one given to Attach must too.
// A buffer has one owner at a time and is not copied; no locking.
#ifndef ZEDO_UTILS_BYTEBUFFER_BYTE_BUFFER_H
#define ZEDO_UTILS_BYTEBUFFER_BYTE_BUFFER_H

#include <cstdint>

class ByteBuffer {
public:
    ByteBuffer();
    ByteBuffer(unsigned char* data, uint64_t size, bool owned);
    ~ByteBuffer();

    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Wipes and frees an owned block, forgets a borrowed one.
    void Clear();
    // Takes ownership of a calloc'ed block.
    void Attach(unsigned char* data, uint64_t size);
    // A fresh zeroed block of size + 1 bytes; false for 0 or no memory.
    bool Alloc(uint64_t size);
    // Grows by extra bytes, keeping the content; false and unchanged on failure.
    bool Extend(uint64_t extra);
    unsigned char* GetData() const { return data; }
    uint64_t GetSize() const { return size; }
    // Only shrinks the logical size; 0 or a larger value changes nothing.
    uint64_t SetSize(uint64_t newSize);
    void SetOwned(bool flag) { owned = flag; }
    bool IsValid() const { return data != nullptr; }
    // The bytes a hexadecimal text spells, two characters a byte, in text
    // order; an odd last character is ignored, non-hex characters count as 0.
    bool FromHexString(const char* text);

private:
    unsigned char* data;
    uint64_t size;
    bool owned;
};

#endif
