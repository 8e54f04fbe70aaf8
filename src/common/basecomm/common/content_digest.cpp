/*
 * Computes SipHash-2-4 digests of byte ranges. Absorb turns the key into the four-word state,
 * compresses the input eight bytes at a time, adds a final word carrying the length, and runs the
 * finishing rounds. SipHash64 folds that state into one word. SipHash128 folds it for the low
 * word, then perturbs it and finishes it again for the high word. DigestContent hashes under one
 * key per process, which DrawKey draws on the first call from the kernel's random source, with
 * fallbacks.
 */
#include "common/basecomm/common/content_digest.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/log.h"
#include "utils/safeio/posix_io.h"

#define DIGEST_LOG(level, ...) ZEDO_LOG("basecomm", "src/common/basecomm/common/content_digest", level, __VA_ARGS__)

namespace {

// The callers here rotate by 13, 16, 17, 21 or 32, so neither shift is ever by 64.
inline uint64_t RotateLeft(uint64_t value, int bits)
{
    return (value << bits) | (value >> (64 - bits));
}

// bytes[0] ends up least significant whatever the host's byte order; for example 01 00 00 00 00 00
// 00 00 reads as 1.
inline uint64_t ReadLittleEndian64(const unsigned char* bytes)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

struct SipState {
    uint64_t v0;
    uint64_t v1;
    uint64_t v2;
    uint64_t v3;

    void Round()
    {
        v0 += v1;
        v1 = RotateLeft(v1, 13);
        v1 ^= v0;
        v0 = RotateLeft(v0, 32);
        v2 += v3;
        v3 = RotateLeft(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = RotateLeft(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = RotateLeft(v1, 17);
        v1 ^= v2;
        v2 = RotateLeft(v2, 32);
    }
    void Compress(uint64_t word)
    {
        v3 ^= word;
        Round();
        Round();
        v0 ^= word;
    }
    void Finalise()
    {
        for (int i = 0; i < 4; ++i) {
            Round();
        }
    }
    // The digest word is the xor of all four state words after finalisation.
    uint64_t Fold() const { return v0 ^ v1 ^ v2 ^ v3; }
};

// Initialises the state and compresses every byte, the length in the last
// word; the 128-bit variant differs in two constants.
SipState Absorb(const SipKey& key, const void* data, size_t size, bool wide)
{
    SipState s = {0x736f6d6570736575ULL ^ key.k0, 0x646f72616e646f6dULL ^ key.k1, 0x6c7967656e657261ULL ^ key.k0,
                  0x7465646279746573ULL ^ key.k1};
    if (wide) {
        s.v1 ^= 0xee;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    // whole is the size rounded down to a multiple of 8: for 11 bytes, one full word is compressed
    // and 3 bytes are left over.
    size_t whole = size - size % 8;
    for (size_t at = 0; at < whole; at += 8) {
        s.Compress(ReadLittleEndian64(bytes + at));
    }
    // Only the low 8 bits of the size survive in the top byte. For 11 bytes, last is 11 << 56,
    // with bytes 8 to 10 in its three lowest bytes.
    uint64_t last = static_cast<uint64_t>(size) << 56;
    for (size_t i = 0; i < size % 8; ++i) {
        last |= static_cast<uint64_t>(bytes[whole + i]) << (8 * i);
    }
    s.Compress(last);
    s.v2 ^= wide ? 0xee : 0xff;
    s.Finalise();
    return s;
}

// Fills the key from getrandom, or /dev/urandom where that call is missing
// or would block (early boot); as a last resort from the clock and the
// process, with an error log: the filter still works, only its key is then
// guessable.
SipKey DrawKey()
{
    unsigned char bytes[16];
    size_t filled = 0;
    while (filled < sizeof(bytes)) {
        // With GRND_NONBLOCK the call fails instead of waiting for the pool to be seeded; that
        // failure and a missing call both end the loop short.
        ssize_t n = getrandom(bytes + filled, sizeof(bytes) - filled, GRND_NONBLOCK);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        filled += static_cast<size_t>(n);
    }
    if (filled < sizeof(bytes)) {
        UniqueFd urandom(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
        // Bytes from a partial getrandom are discarded, and /dev/urandom must supply all 16 for
        // the key to count as filled.
        filled = 0;
        if (urandom) {
            (void)ReadAll(urandom.Get(), bytes, sizeof(bytes), &filled);
        }
    }
    SipKey key;
    if (filled == sizeof(bytes)) {
        key.k0 = ReadLittleEndian64(bytes);
        key.k1 = ReadLittleEndian64(bytes + 8);
        return key;
    }
    DIGEST_LOG(LOG_ERROR, "Read random key failed, the repeat filter uses a weak key.");
    key.k0 = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The pid goes in the high half and the address of a local in the low half, so processes
    // started at the same clock reading still differ.
    key.k1 = (static_cast<uint64_t>(getpid()) << 32) ^ reinterpret_cast<uintptr_t>(&key);
    return key;
}

}  // namespace

uint64_t SipHash64(const SipKey& key, const void* data, size_t size)
{
    return Absorb(key, data, size, false).Fold();
}

ContentDigest SipHash128(const SipKey& key, const void* data, size_t size)
{
    SipState s = Absorb(key, data, size, true);
    ContentDigest digest;
    digest.low = s.Fold();
    // The high word comes from the same state after this extra xor and four more rounds.
    s.v1 ^= 0xdd;
    s.Finalise();
    digest.high = s.Fold();
    return digest;
}

ContentDigest DigestContent(const std::string& text)
{
    // A function-local static is initialised once, even under concurrent first calls, so every
    // digest of this process shares one key.
    static const SipKey key = DrawKey();
    return SipHash128(key, text.data(), text.size());
}
