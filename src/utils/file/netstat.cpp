#include "utils/file/netstat.h"

#include <arpa/inet.h>
#include <emmintrin.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "platform/log.h"
#include "utils/file/error_text.h"
#include "utils/file/my_file.h"
#include "utils/file/short_decimal.h"
#include "utils/securec/securec.h"

#define NETSTAT_LOG(level, ...) ZEDO_LOG("file", "src/utils/file/netstat", level, __VA_ARGS__)

namespace {

constexpr size_t IPV6_HEX_LENGTH = 32;
constexpr size_t IPV6_GROUP_LENGTH = 8;
constexpr size_t IPV4_TEXT_SIZE = 16;
constexpr size_t IPV6_TEXT_SIZE = 46;
// The kernel formats a table a page at a time; a larger stdio buffer than
// procfs's 1 KiB block size saves most of the read calls on a big table.
constexpr size_t TABLE_STREAM_BUFFER_SIZE = 64 * 1024;

enum SocketPart {
    PART_LOCAL_ADDRESS = 1,
    PART_LOCAL_PORT = 2,
    PART_REMOTE_ADDRESS = 3,
    PART_REMOTE_PORT = 4,
    PART_STATE = 5,
    PART_INODE = 13,
};

bool StillRunning(const bool* keepRunning)
{
    return keepRunning == nullptr || __atomic_load_n(keepRunning, __ATOMIC_ACQUIRE);
}

inline bool IsLineDelimiter(char c)
{
    return c == ' ' || c == ':';
}

// Value of every byte as a hex digit; anything else reads as 0, as in
// ByteBuffer::FromHexString.
struct HexDigitTable {
    uint8_t value[256] = {};
    constexpr HexDigitTable()
    {
        for (int c = '0'; c <= '9'; ++c) {
            value[c] = static_cast<uint8_t>(c - '0');
        }
        for (int c = 'a'; c <= 'f'; ++c) {
            value[c] = static_cast<uint8_t>(c - 'a' + 10);
            value[c - 'a' + 'A'] = static_cast<uint8_t>(c - 'a' + 10);
        }
    }
};
constexpr HexDigitTable HEX_DIGITS;

// The bytes of a hex item, little end first, into a number of width bytes.
// False when the item spells fewer bytes than the number needs. The bytes
// are those ByteBuffer::FromHexString makes of the item (two digits a byte,
// anything else reads as 0), decoded in place: a table line has five such
// items, and a buffer allocated for each made them the walk's main cost.
bool HexItemToNumber(const char* item, size_t width, uint64_t& number)
{
    const unsigned char* digits = reinterpret_cast<const unsigned char*>(item);
    uint64_t result = 0;
    for (size_t i = 0; i < width; ++i) {
        unsigned char high = digits[2 * i];
        if (high == '\0') {
            return false;
        }
        unsigned char low = digits[2 * i + 1];
        if (low == '\0') {
            return false;
        }
        uint64_t byte = 16u * HEX_DIGITS.value[high] + HEX_DIGITS.value[low];
        result |= byte << (8 * i);
    }
    number = result;
    return true;
}

// A decimal inode as sscanf_s "%lu" reads it.
bool ParseInode(const std::string& text, unsigned long& inode)
{
    uint64_t value = 0;
    if (ReadShortDecimal(text.c_str(), value)) {
        inode = static_cast<unsigned long>(value);
        return true;
    }
    return sscanf_s(text.c_str(), "%lu", &inode) == 1;
}

// The address texts of the last line of a walk. Neighbouring lines of a
// table mostly share their addresses (every loopback socket, every
// listener on 0.0.0.0), and the text of an address is the same every time:
// it is converted once for a run of equal addresses instead of once a line.
struct AddressMemo {
    bool valid = false;
    uint32_t value = 0;     // IPv4: the table's word
    std::string hex;        // IPv6: the table's 32 hex digits
    std::string text;
};

void Ipv4Text(uint32_t value, AddressMemo* memo, std::string& text)
{
    if (memo == nullptr) {
        Ipv4ToString(value, text);
        return;
    }
    if (!memo->valid || memo->value != value) {
        memo->text.clear();
        Ipv4ToString(value, memo->text);
        memo->value = value;
        memo->valid = true;
    }
    text = memo->text;
}

bool IsIpv6Hex(const std::string& hex)
{
    return hex.size() == IPV6_HEX_LENGTH && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Only a well-formed address is remembered: a malformed one is converted
// (and its failure logged) every time, as on its own.
void Ipv6Text(const std::string& hex, AddressMemo* memo, std::string& text)
{
    bool remember = memo != nullptr && IsIpv6Hex(hex);
    if (remember && memo->valid && memo->hex == hex) {
        text = memo->text;
        return;
    }
    NormalizeIpv6(Ipv6HexToString(hex).c_str(), text);
    if (remember) {
        memo->hex = hex;
        memo->text = text;
        memo->valid = true;
    }
}

struct LineMemo {
    AddressMemo local;
    AddressMemo remote;
};

void FillIpv4Addresses(const std::vector<std::string>& parts, SocketRecord& record, LineMemo* memo)
{
    uint32_t local = 0;
    uint32_t remote = 0;
    HexToUint32(parts[PART_LOCAL_ADDRESS].c_str(), local);
    HexToUint16(parts[PART_LOCAL_PORT].c_str(), record.localPort);
    HexToUint32(parts[PART_REMOTE_ADDRESS].c_str(), remote);
    HexToUint16(parts[PART_REMOTE_PORT].c_str(), record.remotePort);
    HexToUint8(parts[PART_STATE].c_str(), record.state);
    Ipv4Text(local, memo != nullptr ? &memo->local : nullptr, record.localIp);
    Ipv4Text(remote, memo != nullptr ? &memo->remote : nullptr, record.remoteIp);
}

void FillIpv6Addresses(const std::vector<std::string>& parts, SocketRecord& record, LineMemo* memo)
{
    Ipv6Text(parts[PART_LOCAL_ADDRESS], memo != nullptr ? &memo->local : nullptr, record.localIp);
    Ipv6Text(parts[PART_REMOTE_ADDRESS], memo != nullptr ? &memo->remote : nullptr, record.remoteIp);
    HexToUint16(parts[PART_LOCAL_PORT].c_str(), record.localPort);
    HexToUint16(parts[PART_REMOTE_PORT].c_str(), record.remotePort);
    HexToUint8(parts[PART_STATE].c_str(), record.state);
}

// The fields of a line already split into its 14 parts. False when the
// inode is not a decimal number (the line gives no record).
bool FillSocketRecord(const std::vector<std::string>& parts, SocketFamily family, SocketRecord& record,
                      LineMemo* memo)
{
    record = SocketRecord{};
    if (family == SocketFamily::IPV4) {
        FillIpv4Addresses(parts, record, memo);
    } else {
        FillIpv6Addresses(parts, record, memo);
    }
    unsigned long inode = 0;
    if (!ParseInode(parts[PART_INODE], inode)) {
        NETSTAT_LOG(LOG_DEBUG, "parse inode failed.[inode=%s]", parts[PART_INODE].c_str());
        return false;
    }
    record.inode = inode;
    return true;
}

bool OpenSocketTable(const char* path, FileHandle& handle, char* streamBuffer, int failureLevel)
{
    if (!handle.Open(path, "r")) {
        ErrorText error(errno);
        NETSTAT_LOG(failureLevel, "Open procnet failed.[procnet=%s errorInfo=%s]", path, error.Get());
        return false;
    }
    if (streamBuffer != nullptr) {
        (void)setvbuf(handle.Get(), streamBuffer, _IOFBF, TABLE_STREAM_BUFFER_SIZE);
    }
    return true;
}

bool ParseSocketTableFile(const char* path, SocketFamily family, std::vector<SocketRecord>& records,
                          const bool* keepRunning)
{
    std::unique_ptr<char[]> streamBuffer(new (std::nothrow) char[TABLE_STREAM_BUFFER_SIZE]);
    FileHandle handle;
    int failureLevel = family == SocketFamily::IPV4 ? LOG_ERROR : LOG_DEBUG;
    if (!OpenSocketTable(path, handle, streamBuffer.get(), failureLevel)) {
        return false;
    }
    WalkSocketTable(handle.Get(), family, records, keepRunning);
    handle.Close();
    return true;
}

}  // namespace

bool GetTcpSockets(std::vector<SocketRecord>& records, const bool* keepRunning)
{
    return ParseIpv4SocketTable("/proc/net/tcp", records, keepRunning);
}

bool GetUdpSockets(std::vector<SocketRecord>& records, const bool* keepRunning)
{
    return ParseIpv4SocketTable("/proc/net/udp", records, keepRunning);
}

bool GetTcp6Sockets(std::vector<SocketRecord>& records, const bool* keepRunning)
{
    return ParseIpv6SocketTable("/proc/net/tcp6", records, keepRunning);
}

bool GetUdp6Sockets(std::vector<SocketRecord>& records, const bool* keepRunning)
{
    return ParseIpv6SocketTable("/proc/net/udp6", records, keepRunning);
}

bool ParseIpv4SocketTable(const char* path, std::vector<SocketRecord>& records, const bool* keepRunning)
{
    return ParseSocketTableFile(path, SocketFamily::IPV4, records, keepRunning);
}

bool ParseIpv6SocketTable(const char* path, std::vector<SocketRecord>& records, const bool* keepRunning)
{
    return ParseSocketTableFile(path, SocketFamily::IPV6, records, keepRunning);
}

void WalkSocketTable(FILE* stream, SocketFamily family, std::vector<SocketRecord>& records,
                     const bool* keepRunning)
{
    int64_t tid = UtilsGetTid();
    char line[SOCKET_LINE_BUFFER_SIZE];
    (void)memset_s(line, sizeof(line), 0, sizeof(line));
    if (fgets(line, sizeof(line), stream) == nullptr) {
        ErrorText error(errno);
        NETSTAT_LOG(LOG_ERROR, "Get first line failed.[errorInfo=%s]", error.Get());
        return;
    }
    std::vector<std::string> parts;
    parts.reserve(SOCKET_LINE_PARTS);
    LineMemo memo;
    while (StillRunning(keepRunning) && fgets(line, sizeof(line), stream) != nullptr) {
        parts.clear();
        if (!SplitSocketLine(line, parts)) {
            continue;
        }
        (void)UtilsCoolingSuggestCpu(tid, SOCKET_TABLE_COOLING_VALUE);
        // Filled in its place at the end of the list; taken back when the
        // line gives no record.
        records.emplace_back();
        if (!FillSocketRecord(parts, family, records.back(), &memo)) {
            records.pop_back();
        }
    }
}

bool ParseSocketLine(const char* line, SocketFamily family, SocketRecord& record)
{
    std::vector<std::string> parts;
    return SplitSocketLine(line, parts) && FillSocketRecord(parts, family, record, nullptr);
}

namespace {

// The first delimiter in [c, end), or end. Sixteen bytes at a time where
// they lie within the text: the walk splits every line of a table that may
// hold tens of thousands.
const char* FindLineDelimiter(const char* c, const char* end)
{
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i colon = _mm_set1_epi8(':');
    while (end - c >= 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
        int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, space), _mm_cmpeq_epi8(block, colon)));
        if (mask != 0) {
            return c + __builtin_ctz(static_cast<unsigned>(mask));
        }
        c += 16;
    }
    while (c < end && !IsLineDelimiter(*c)) {
        ++c;
    }
    return c;
}

}  // namespace

bool SplitSocketLine(const char* line, std::vector<std::string>& parts)
{
    // A part runs from a character that is not a delimiter to the next
    // delimiter; one still open at the end of the line is not taken.
    const char* c = line;
    const char* end = line + strlen(line);
    size_t taken = 0;
    while (taken < SOCKET_LINE_PARTS) {
        while (c < end && IsLineDelimiter(*c)) {
            ++c;
        }
        const char* start = c;
        c = FindLineDelimiter(c, end);
        if (c == end) {
            break;
        }
        parts.emplace_back(start, static_cast<size_t>(c - start));
        ++taken;
    }
    if (taken == SOCKET_LINE_PARTS) {
        return true;
    }
    NETSTAT_LOG(LOG_ERROR, "devide line error.[partsCount=%d]", static_cast<int>(taken));
    return false;
}

void HexToUint32(const char* item, uint32_t& value)
{
    uint64_t number = 0;
    if (!HexItemToNumber(item, sizeof(uint32_t), number)) {
        NETSTAT_LOG(LOG_ERROR, "Get item failed.[line=%s]", item);
        return;
    }
    value = static_cast<uint32_t>(number);
}

void HexToUint16(const char* item, uint16_t& value)
{
    uint64_t number = 0;
    if (!HexItemToNumber(item, sizeof(uint16_t), number)) {
        NETSTAT_LOG(LOG_ERROR, "Get item failed.[line=%s]", item);
        return;
    }
    value = static_cast<uint16_t>(number);
}

void HexToUint8(const char* item, uint8_t& value)
{
    uint64_t number = 0;
    if (!HexItemToNumber(item, sizeof(uint8_t), number)) {
        NETSTAT_LOG(LOG_ERROR, "Get value from hexItem failed.[hexItem=%s]", item);
        return;
    }
    value = static_cast<uint8_t>(number);
}

void Ipv4ToString(uint32_t value, std::string& text)
{
    struct in_addr address;
    address.s_addr = __builtin_bswap32(value);
    char buffer[IPV4_TEXT_SIZE];
    (void)memset_s(buffer, sizeof(buffer), 0, sizeof(buffer));
    if (inet_ntop(AF_INET, &address, buffer, sizeof(buffer)) != nullptr) {
        text = buffer;
    }
}

std::string Ipv6HexToString(const std::string& hex)
{
    if (hex.size() != IPV6_HEX_LENGTH) {
        return std::string();
    }
    std::string text;
    text.reserve(39);
    for (size_t group = 0; group < IPV6_HEX_LENGTH; group += IPV6_GROUP_LENGTH) {
        if (group != 0) {
            text += ':';
        }
        // The kernel prints each 32-bit word of the address in host (little
        // endian) order: its byte texts come last byte first.
        for (size_t byte = IPV6_GROUP_LENGTH; byte > 0; byte -= 2) {
            if (byte == 4) {
                text += ':';
            }
            text.append(hex, group + byte - 2, 2);
        }
    }
    return text;
}

void NormalizeIpv6(const char* text, std::string& out)
{
    struct in6_addr address;
    (void)memset_s(&address, sizeof(address), 0, sizeof(address));
    if (inet_pton(AF_INET6, text, &address) != 1) {
        NETSTAT_LOG(LOG_ERROR, "Trans INET6 to net ip stream failed.[INET6=%s]", text);
    }
    char buffer[IPV6_TEXT_SIZE];
    (void)memset_s(buffer, sizeof(buffer), 0, sizeof(buffer));
    if (inet_ntop(AF_INET6, &address, buffer, sizeof(buffer)) == nullptr) {
        NETSTAT_LOG(LOG_ERROR, "Trans in6_addr to regular ipv6 failed.[in6_addr=%s]", text);
    }
    out = buffer;
}

bool ReadLinkTarget(const char* path, std::string& target)
{
    if (path == nullptr) {
        return false;
    }
    target.clear();
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[SOCKET_LINK_BUFFER_SIZE + 1]);
    if (buffer == nullptr) {
        return false;
    }
    (void)memset_s(buffer.get(), SOCKET_LINK_BUFFER_SIZE + 1, 0, SOCKET_LINK_BUFFER_SIZE + 1);
    ssize_t length = readlink(path, buffer.get(), SOCKET_LINK_BUFFER_SIZE);
    if (length < 1 || static_cast<size_t>(length) > SOCKET_LINK_BUFFER_SIZE) {
        return false;
    }
    target.assign(buffer.get(), static_cast<size_t>(length));
    return true;
}
