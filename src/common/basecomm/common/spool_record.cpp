/*
 * Encodes and checks segment and record headers, all little-endian, and scans a file's bytes back
 * into records. Every checksum goes through Crc32c, which picks the SSE4.2 instruction or a lookup
 * table once per process. A record's CRC covers its payload first and then header bytes 0..19, so
 * the payload part can be computed before the header is filled. ScanSpool walks records end to end
 * with ReadRecord. On a bad record it calls Resync, which hunts byte by byte for the next magic
 * that starts a whole, checksummed record.
 */
#include "common/basecomm/common/spool_record.h"

#include <cpuid.h>
#include <nmmintrin.h>

#include <array>
#include <cstring>

namespace Common {
namespace BaseComm {

namespace {

// Bytes 0..19 of a record header are checksummed; the CRC itself fills bytes 20..23, the last four
// of the 24.
constexpr size_t CRC_OFFSET = 20;

// Byte 0 gets the lowest bits whatever the host's byte order, so Put32 of 0x01020304 writes 04 03
// 02 01.
void Put16(uint8_t* at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void Put32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void Put64(uint8_t* at, uint64_t value)
{
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint32_t Get32(const uint8_t* at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

uint64_t Get64(const uint8_t* at)
{
    // Low word first: bytes 0..3 give bits 0..31 and bytes 4..7 give bits 32..63.
    return static_cast<uint64_t>(Get32(at)) | static_cast<uint64_t>(Get32(at + 4)) << 32;
}

// CRC-32C (Castagnoli), reflected, as iSCSI and ext4 use it. The state
// passed along is the finished value of what came before, so a CRC can be
// continued from another: Crc32c(Crc32c(0, a), b) is the CRC of a then b.
constexpr uint32_t CRC32C_POLY = 0x82F63B78;

// Entry i is the state after shifting byte value i's eight bits through the reflected polynomial,
// one bit per step; the table is built at compile time.
constexpr std::array<uint32_t, 256> MakeCrc32cTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) != 0 ? (c >> 1) ^ CRC32C_POLY : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> CRC32C_TABLE = MakeCrc32cTable();

uint32_t Crc32cSoftware(uint32_t state, const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        // The low byte of state xor the input byte picks a table entry, and the rest of state
        // shifts down by eight.
        state = CRC32C_TABLE[(state ^ data[i]) & 0xff] ^ (state >> 8);
    }
    return state;
}

// Takes and returns the raw, uninverted state, as Crc32cSoftware does, so both give the same
// result. It feeds eight bytes per instruction and then the last 0..7 one at a time; a 13-byte
// input takes one 64-bit step and five byte steps.
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(uint32_t state, const uint8_t* data, size_t size)
{
    // The 64-bit instruction returns a value whose upper 32 bits are zero, so narrowing after the
    // loop loses nothing.
    uint64_t wide = state;
    for (; size >= 8; data += 8, size -= 8) {
        uint64_t word;
        // memcpy reads the word from data at any alignment.
        memcpy(&word, data, sizeof(word));
        wide = _mm_crc32_u64(wide, word);
    }
    state = static_cast<uint32_t>(wide);
    for (; size > 0; ++data, --size) {
        state = _mm_crc32_u8(state, *data);
    }
    return state;
}

bool HasSse42()
{
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSE4_2) != 0;
}

uint32_t Crc32c(uint32_t previous, const void* data, size_t size)
{
    // A function-local static is initialized once, even when the first calls come from several
    // threads at once.
    static const bool hardware = HasSse42();
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Inverting on entry and on exit makes both the argument and the result finished CRCs, which
    // is what lets one CRC continue another; Crc32c(0, no bytes) is 0.
    const uint32_t state = ~previous;
    return ~(hardware ? Crc32cHardware(state, bytes, size) : Crc32cSoftware(state, bytes, size));
}

uint32_t HeaderCrc(uint32_t payloadCrc, const uint8_t* header)
{
    // Continues the payload CRC over header bytes 0..19, so those bytes must already be written.
    return Crc32c(payloadCrc, header, CRC_OFFSET);
}

// Leaves the CRC field at offset 20 unwritten; callers compute it from the 20 bytes this writes.
void PutFixed(uint8_t* header, SpoolRecordKind kind, uint32_t length, uint64_t seq, uint32_t tag)
{
    Put16(header, SPOOL_RECORD_MAGIC);
    header[2] = kind;
    header[3] = SPOOL_RECORD_VERSION;
    Put32(header + 4, length);
    Put64(header + 8, seq);
    Put32(header + 16, tag);
}

bool HasMagic(const uint8_t* at)
{
    return at[0] == static_cast<uint8_t>(SPOOL_RECORD_MAGIC) && at[1] == (SPOOL_RECORD_MAGIC >> 8);
}

// The record at `at`, if a whole good one starts there.
bool ReadRecord(const uint8_t* data, size_t size, size_t at, uint32_t maxPayload, SpoolRecord& out)
{
    // Callers only pass at below size, so this subtraction does not wrap.
    if (size - at < SPOOL_RECORD_HEADER_SIZE) {
        return false;
    }
    const uint8_t* h = data + at;
    if (!HasMagic(h) || h[3] != SPOOL_RECORD_VERSION) {
        return false;
    }
    const uint8_t kind = h[2];
    const uint32_t length = Get32(h + 4);
    // A done record must have length 0. An item may not exceed maxPayload. Any other kind byte
    // fails.
    if (kind == SPOOL_RECORD_DONE ? length != 0 : (kind != SPOOL_RECORD_ITEM || length > maxPayload)) {
        return false;
    }
    // Compares the remaining bytes with length instead of adding offsets, so a huge length cannot
    // overflow the sum.
    if (size - at - SPOOL_RECORD_HEADER_SIZE < length) {
        return false;
    }
    const uint8_t* payload = h + SPOOL_RECORD_HEADER_SIZE;
    if (HeaderCrc(Crc32c(0, payload, length), h) != Get32(h + CRC_OFFSET)) {
        return false;
    }
    // out is written only after every check has passed, so a false return leaves it untouched.
    out.kind = static_cast<SpoolRecordKind>(kind);
    out.seq = Get64(h + 8);
    out.tag = Get32(h + 16);
    out.offset = at;
    out.length = length;
    return true;
}

// The next offset after `from` where a good record starts; size if none.
size_t Resync(const uint8_t* data, size_t size, size_t from, uint32_t maxPayload, SpoolRecord& found)
{
    // memchr jumps to the next byte equal to the magic's low byte, and ReadRecord judges that
    // spot. The loop's ++at then steps past a false hit. A hit too near the end fails ReadRecord's
    // size check.
    for (size_t at = from; at + SPOOL_RECORD_HEADER_SIZE <= size; ++at) {
        const void* hit = memchr(data + at, static_cast<uint8_t>(SPOOL_RECORD_MAGIC), size - at);
        if (hit == nullptr) {
            break;
        }
        at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
        if (ReadRecord(data, size, at, maxPayload, found)) {
            return at;
        }
    }
    return size;
}

}  // namespace

uint32_t SpoolPayloadCrc(const char* payload, size_t length)
{
    return Crc32c(0, payload, length);
}

void EncodeSpoolItemHeader(uint8_t* header, uint64_t seq, uint32_t tag, uint32_t payloadLength, uint32_t payloadCrc)
{
    PutFixed(header, SPOOL_RECORD_ITEM, payloadLength, seq, tag);
    Put32(header + CRC_OFFSET, HeaderCrc(payloadCrc, header));
}

void EncodeSpoolDone(uint8_t* record, uint64_t firstSeq, uint32_t count)
{
    PutFixed(record, SPOOL_RECORD_DONE, 0, firstSeq, count);
    // An empty payload's CRC is 0, so a done record's checksum covers only its header bytes.
    Put32(record + CRC_OFFSET, HeaderCrc(Crc32c(0, nullptr, 0), record));
}

namespace {
const uint8_t SEGMENT_MAGIC[4] = {'Z', 'S', 'E', 'G'};
constexpr size_t SEGMENT_CRC_OFFSET = 28;
}  // namespace

void EncodeSpoolSegmentHeader(uint8_t* header, SpoolQueueKind queue, uint64_t number)
{
    // Zeroing first fills reserved bytes 16..27, which the CRC at offset 28 then covers.
    memset(header, 0, SPOOL_SEGMENT_HEADER_SIZE);
    memcpy(header, SEGMENT_MAGIC, sizeof(SEGMENT_MAGIC));
    Put16(header + 4, SPOOL_SEGMENT_VERSION);
    Put16(header + 6, queue);
    Put64(header + 8, number);
    Put32(header + SEGMENT_CRC_OFFSET, Crc32c(0, header, SEGMENT_CRC_OFFSET));
}

bool DecodeSpoolSegmentHeader(const uint8_t* header, size_t size, uint16_t& queue, uint64_t& number)
{
    // Size is checked first, so no byte of a short buffer is read. The CRC is checked before the
    // version, so only an intact header is judged by its version.
    if (size < SPOOL_SEGMENT_HEADER_SIZE || memcmp(header, SEGMENT_MAGIC, sizeof(SEGMENT_MAGIC)) != 0 ||
        Get32(header + SEGMENT_CRC_OFFSET) != Crc32c(0, header, SEGMENT_CRC_OFFSET) ||
        (header[4] | header[5] << 8) != SPOOL_SEGMENT_VERSION) {
        return false;
    }
    queue = static_cast<uint16_t>(header[6] | header[7] << 8);
    number = Get64(header + 8);
    return true;
}

SpoolScan ScanSpool(const char* bytes, size_t size, uint32_t maxPayload)
{
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes);
    SpoolScan scan;
    size_t at = 0;
    while (at < size) {
        SpoolRecord record;
        if (!ReadRecord(data, size, at, maxPayload, record)) {
            // Starting at at + 1 guarantees progress past the bad byte. On success Resync has
            // already filled record, and it is appended below like any directly read one.
            size_t next = Resync(data, size, at + 1, maxPayload, record);
            if (next >= size) {
                // No good record follows the bad bytes, so goodEnd stays at the end of the last
                // good record.
                scan.tornTail = true;
                break;
            }
            ++scan.corrupt;
            at = next;
        }
        scan.records.push_back(record);
        // For example, a record at offset 0 with a 100-byte payload puts the next record at 124.
        at = record.offset + SPOOL_RECORD_HEADER_SIZE + record.length;
        scan.goodEnd = at;
    }
    // An empty file stays neither torn nor foreign. A file shorter than one header stays torn.
    if (scan.records.empty() && size >= SPOOL_RECORD_HEADER_SIZE && !HasMagic(data)) {
        scan.foreign = true;
        scan.tornTail = false;
    }
    return scan;
}

}  // namespace BaseComm
}  // namespace Common
