// The records of a spool, apart from any I/O: encoding a segment's header
// and a record's header, and scanning bytes back into records.
//
// A queue's spool is a sequence of segment files. A segment starts with a
// 32-byte header, all integers little-endian:
//
//   offset  size  field
//   0       4     magic "ZSEG"
//   4       2     segment format version (2; version 1 was the single
//                 append-only file of records with no header)
//   6       2     queue: 1 event, 2 syslog
//   8       8     segment number (from 1, one more for each new segment)
//   16      12    zero
//   28      4     CRC-32C of bytes 0..27
//
// and goes on with records, each a 24-byte header and its payload:
//
//   offset  size  field
//   0       2     magic 0x5A53
//   2       1     kind: 1 item, 2 done
//   3       1     format version (1)
//   4       4     payload length (0 for a done record)
//   8       8     item: its sequence number (push order, from 1);
//                 done: the first sequence number it marks done
//   16      4     item: its tag (the event id; 0 for a syslog line);
//                 done: how many consecutive sequence numbers are done
//   20      4     CRC-32C (Castagnoli) of the payload followed by bytes 0..19
//
// An item is pending until a done record covers its sequence number.
// The scanner trusts nothing: a record whose header or checksum does not
// hold is skipped up to the next record that does; bad bytes with no good
// record after them are a torn tail (a write cut short by a crash).
//
// Pure functions on the caller's buffers: safe from any thread.
#ifndef ZEDO_COMMON_BASECOMM_COMMON_SPOOL_RECORD_H
#define ZEDO_COMMON_BASECOMM_COMMON_SPOOL_RECORD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Common {
namespace BaseComm {

constexpr size_t SPOOL_SEGMENT_HEADER_SIZE = 32;
constexpr uint16_t SPOOL_SEGMENT_VERSION = 2;
constexpr size_t SPOOL_RECORD_HEADER_SIZE = 24;
constexpr uint16_t SPOOL_RECORD_MAGIC = 0x5A53;
constexpr uint8_t SPOOL_RECORD_VERSION = 1;

enum SpoolRecordKind : uint8_t { SPOOL_RECORD_ITEM = 1, SPOOL_RECORD_DONE = 2 };

// The checksum of a payload, the first half of a record's CRC; it may be
// computed before the sequence number is known. CRC-32C, with the CPU's
// instruction where there is one.
uint32_t SpoolPayloadCrc(const char* payload, size_t length);

enum SpoolQueueKind : uint16_t { SPOOL_QUEUE_EVENT = 1, SPOOL_QUEUE_SYSLOG = 2 };

// Fills a segment's 32-byte header.
void EncodeSpoolSegmentHeader(uint8_t* header, SpoolQueueKind queue, uint64_t number);
// True when the first 32 bytes are a good segment header of this version;
// queue and number receive its fields.
bool DecodeSpoolSegmentHeader(const uint8_t* header, size_t size, uint16_t& queue, uint64_t& number);

// Fills the 24-byte header of an item record.
void EncodeSpoolItemHeader(uint8_t* header, uint64_t seq, uint32_t tag, uint32_t payloadLength,
                           uint32_t payloadCrc);
// Fills a 24-byte done record for `count` sequence numbers from `firstSeq`.
void EncodeSpoolDone(uint8_t* record, uint64_t firstSeq, uint32_t count);

struct SpoolRecord {
    SpoolRecordKind kind;
    uint64_t seq;
    uint32_t tag;      // event id, or the count of a done record
    size_t offset;     // of the header in the scanned bytes
    uint32_t length;   // of the payload, which follows the header
};

struct SpoolScan {
    std::vector<SpoolRecord> records;  // the good records, in file order
    uint64_t corrupt = 0;              // bad stretches with a good record after them
    size_t goodEnd = 0;                // end of the last good record
    bool tornTail = false;             // bad bytes after goodEnd and no good record
    bool foreign = false;              // non-empty, no good record, not ours at the start
};

// Scans a whole file's bytes. Payloads longer than maxPayload are taken as
// corrupt headers.
SpoolScan ScanSpool(const char* data, size_t size, uint32_t maxPayload);

}  // namespace BaseComm
}  // namespace Common

#endif
