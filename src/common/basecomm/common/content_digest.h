// The repeat filter's record of a content: a 128-bit keyed digest of its
// text instead of the text itself, so that a record has a fixed size
// whatever the content.
//
// The digest is SipHash-2-4 with 128-bit output under a 128-bit key drawn
// from the kernel's random source once per process. Whoever writes event
// contents does not know the key, so cannot make two contents collide on
// purpose; an accidental collision among n contents recorded at once has odds
// of about n^2 / 2^129 (for 100,000 contents about 1.5e-29), and a new
// content is taken for one recorded with odds of at most n / 2^128.
//
// Thread-safety: all functions may be called from any thread.
#ifndef ZEDO_COMMON_BASECOMM_COMMON_CONTENT_DIGEST_H
#define ZEDO_COMMON_BASECOMM_COMMON_CONTENT_DIGEST_H

#include <cstddef>
#include <cstdint>
#include <string>

struct ContentDigest {
    uint64_t low = 0;
    uint64_t high = 0;

    bool operator<(const ContentDigest& other) const
    {
        return high != other.high ? high < other.high : low < other.low;
    }
    bool operator==(const ContentDigest& other) const { return high == other.high && low == other.low; }
};

struct SipKey {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
};

// SipHash-2-4 of size bytes at data; the key is read as the 16 bytes
// k0, k1 in little-endian order, as the reference does.
uint64_t SipHash64(const SipKey& key, const void* data, size_t size);
ContentDigest SipHash128(const SipKey& key, const void* data, size_t size);

// The digest of a content text under this process's key.
ContentDigest DigestContent(const std::string& text);

#endif
