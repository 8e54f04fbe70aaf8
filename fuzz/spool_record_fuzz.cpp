// ScanSpool on arbitrary bytes: no crash, no sanitizer report; every record
// it keeps lies inside the bytes, in file order, without overlap, and
// scanning again gives the same. A good record appended after the bytes is
// always found again (a damaged stretch never hides what follows it),
// unless the bytes end in the start of a record whose checksum holds over
// its first bytes and the appended ones: a record by the format, which the
// spool never makes, since it cuts a torn end (and sets a foreign file
// aside) before it appends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/basecomm/common/spool_record.h"

using namespace Common::BaseComm;

namespace {

constexpr uint32_t MAX_PAYLOAD = 1 << 16;

void CheckRecords(const SpoolScan& scan, size_t size)
{
    size_t end = 0;
    for (const SpoolRecord& r : scan.records) {
        if (r.offset < end || r.offset + SPOOL_RECORD_HEADER_SIZE + r.length > size) {
            abort();
        }
        end = r.offset + SPOOL_RECORD_HEADER_SIZE + r.length;
    }
    if (scan.goodEnd != end || (scan.foreign && !scan.records.empty())) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    SpoolScan first = ScanSpool(bytes.data(), bytes.size(), MAX_PAYLOAD);
    CheckRecords(first, bytes.size());
    SpoolScan again = ScanSpool(bytes.data(), bytes.size(), MAX_PAYLOAD);
    if (again.records.size() != first.records.size() || again.corrupt != first.corrupt) {
        abort();
    }

    const std::string payload = "after";
    uint8_t header[SPOOL_RECORD_HEADER_SIZE];
    EncodeSpoolItemHeader(header, 0xfeedULL, 7, static_cast<uint32_t>(payload.size()),
                          SpoolPayloadCrc(payload.data(), payload.size()));
    const std::string extended = bytes + std::string(reinterpret_cast<const char*>(header), sizeof(header)) + payload;
    SpoolScan last = ScanSpool(extended.data(), extended.size(), MAX_PAYLOAD);
    CheckRecords(last, extended.size());
    bool spansTheJoin = false;
    for (const SpoolRecord& r : last.records) {
        spansTheJoin |= r.offset < bytes.size() && r.offset + SPOOL_RECORD_HEADER_SIZE + r.length > bytes.size();
    }
    if (!spansTheJoin && (last.records.empty() || last.goodEnd != extended.size() || last.tornTail)) {
        abort();
    }
    return 0;
}
