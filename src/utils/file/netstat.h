// Reader of the kernel's socket tables (/proc/net/tcp, /proc/net/udp and
// their IPv6 twins): one SocketRecord per socket line, appended to a vector
// the caller owns (never cleared). Also a small symbolic-link reader.
//
// No shared state; any thread may call any function at once. The keepRunning
// flag, when given, is read (atomically) before each table line; another
// thread may clear it to end a walk early, and the walk still succeeds.
// Every parsed line calls the host's pacing hint.
#ifndef ZEDO_UTILS_FILE_NETSTAT_H
#define ZEDO_UTILS_FILE_NETSTAT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

constexpr size_t SOCKET_LINE_BUFFER_SIZE = 1024;
constexpr size_t SOCKET_LINE_PARTS = 14;
constexpr int32_t SOCKET_TABLE_COOLING_VALUE = 5000;
constexpr size_t SOCKET_LINK_BUFFER_SIZE = 4096;

struct SocketRecord {
    std::string localIp;   // dotted quad, or inet_ntop's IPv6 text
    std::string remoteIp;
    uint16_t localPort;    // network byte order: ntohs gives the port
    uint16_t remotePort;
    uint8_t state;         // the table's hex state code (0x0A: TCP listen)
    uint64_t inode;
};

enum class SocketFamily { IPV4, IPV6 };

bool GetTcpSockets(std::vector<SocketRecord>& records, const bool* keepRunning);
bool GetUdpSockets(std::vector<SocketRecord>& records, const bool* keepRunning);
bool GetTcp6Sockets(std::vector<SocketRecord>& records, const bool* keepRunning);
bool GetUdp6Sockets(std::vector<SocketRecord>& records, const bool* keepRunning);

// One table file. True when it could be opened (also when it holds no line
// or the walk was stopped).
bool ParseIpv4SocketTable(const char* path, std::vector<SocketRecord>& records, const bool* keepRunning);
bool ParseIpv6SocketTable(const char* path, std::vector<SocketRecord>& records, const bool* keepRunning);

// Walks an open table stream: the header line, then one record per socket
// line. What the two table readers do after opening their file.
void WalkSocketTable(FILE* stream, SocketFamily family, std::vector<SocketRecord>& records,
                     const bool* keepRunning);

// One socket line (without the header). False when the line is skipped:
// it does not split into 14 parts or its inode is not a decimal number.
bool ParseSocketLine(const char* line, SocketFamily family, SocketRecord& record);

// Splits at spaces and ':' into at most 14 parts; true for exactly 14. A
// part still open at the end of the line is not taken.
bool SplitSocketLine(const char* line, std::vector<std::string>& parts);

// Hex text to a number, the first byte of the text the least significant
// (so a port comes out in network byte order). Unchanged on failure.
void HexToUint32(const char* item, uint32_t& value);
void HexToUint16(const char* item, uint16_t& value);
void HexToUint8(const char* item, uint8_t& value);

// The table's IPv4 word as a dotted quad; text unchanged on failure.
void Ipv4ToString(uint32_t value, std::string& text);
// 32 hex digits of a table's IPv6 address as eight ':'-joined blocks of four
// digits in address order; "" for any other length.
std::string Ipv6HexToString(const std::string& hex);
// An IPv6 text in inet_ntop's canonical form ("::" when it does not parse).
void NormalizeIpv6(const char* text, std::string& out);

// The target of a symbolic link; false (target empty) when path is not one.
bool ReadLinkTarget(const char* path, std::string& target);

#endif
