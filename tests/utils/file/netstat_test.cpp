/*
 * Exercises the parser for the kernel's socket tables: single lines through ParseSocketLine, then
 * the splitter and the hex and address converters beneath it, then whole tables read from files or
 * from a cookie stream. Each line case runs under its own log capture. Besides the parsed record,
 * the test pins the exact message and level logged for a broken or partly broken line, and that
 * every log record comes from module "file". The table tests check that records are appended to
 * what the vector already holds, that unparsable lines are skipped, and that a cleared running
 * flag stops the walk between two lines.
 */
#include "utils/file/netstat.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_control.h"
#include "support/temp_dir.h"

using testsupport::TempDir;

namespace {

// Headers and lines in the kernel's exact column layout.
const char kTcpHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode"
    "                                                     \n";
const char kTcp6Header[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";
const char kCupsLine[] =
    "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 812 1 "
    "0000000000000000 100 0 0 10 0                     \n";
const char kEstablishedLine[] =
    "   1: 0101A8C0:9024 0100007F:01BB 01 00000000:00000000 02:000005DB 00000000  1000        0 40961 2 "
    "00000000c8a05185 20 4 30 10 -1                     \n";
const char kUdpLine[] =
    "  123: 00000000:0044 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 16543 2 "
    "0000000000000000 0        \n";
// Each eight-digit word has its byte pairs reversed, so the last word 01000000 becomes 0000:0001
// and the address reads ::1.
const char kTcp6LoopbackLine[] =
    "   0: 00000000000000000000000001000000:0277 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 813 1 0000000000000000 100 0 0 10 0\n";
const char kTcp6LinkLocalLine[] =
    "   1: 000080FE000000000000000001000000:0016 0000000000000000FFFF00000100000A:C350 01 00000000:00000000 "
    "00:00000000 00000000     0        0 9001 1 0000000000000000 100 0 0 10 0\n";

// Records hold ports in network byte order; this gives the host-order number the cases state, e.g.
// 631 for the listening line.
uint16_t Port(uint16_t networkOrder)
{
    return ntohs(networkOrder);
}

// One ParseSocketLine input and its expected result; the address, port, state and inode fields are
// checked only when parsed is true, and level is the log level of message, -1 when none is
// expected.
struct LineCase {
    const char* name;
    SocketFamily family;
    std::string line;
    bool parsed;
    const char* localIp;
    uint16_t localPort;
    const char* remoteIp;
    uint16_t remotePort;
    uint8_t state;
    uint64_t inode;
    const char* message;  // expected log message ("" for none)
    int level;
};

const LineCase kLineCases[] = {
    {"listening tcp", SocketFamily::IPV4, kCupsLine, true, "127.0.0.1", 631, "0.0.0.0", 0, 10, 812, "", -1},
    {"established tcp", SocketFamily::IPV4, kEstablishedLine, true, "192.168.1.1", 36900, "127.0.0.1", 443, 1, 40961,
     "", -1},
    {"udp", SocketFamily::IPV4, kUdpLine, true, "0.0.0.0", 68, "0.0.0.0", 0, 7, 16543, "", -1},
    {"tcp6 loopback", SocketFamily::IPV6, kTcp6LoopbackLine, true, "::1", 631, "::", 0, 10, 813, "", -1},
    {"inode ends the parts", SocketFamily::IPV4, "0: 0100007F:0277 00000000:0000 0A 0:0 0:0 0 0 0 77 rest ignored:",
     true, "127.0.0.1", 631, "0.0.0.0", 0, 10, 77, "", -1},
    {"tab belongs to a part", SocketFamily::IPV4, "0: 0100007F:0277 00000000:0000 0A 0:0 0:0 0 0 0 5\t6 ", true,
     "127.0.0.1", 631, "0.0.0.0", 0, 10, 5, "", -1},
    {"short line", SocketFamily::IPV4, "   0: 0100007F:0277 00000000:0000 0A\n", false, "", 0, "", 0, 0, 0,
     "devide line error.[partsCount=5]", 2},
    {"line ending right after the inode", SocketFamily::IPV4,
     "0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 812\n", false, "", 0, "", 0, 0, 0,
     "devide line error.[partsCount=13]", 2},
    {"empty line", SocketFamily::IPV4, "\n", false, "", 0, "", 0, 0, 0, "devide line error.[partsCount=0]", 2},
    {"inode not a number", SocketFamily::IPV4,
     "0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 abc 1\n", false, "", 0, "", 0, 0,
     0, "parse inode failed.[inode=abc]", 0},
    {"address item too short", SocketFamily::IPV4, "0: 7:0277 00000000:0000 0A 0:0 0:0 0 0 0 9 1", true, "0.0.0.0", 631,
     "0.0.0.0", 0, 10, 9, "Get item failed.[line=7]", 2},
    {"port item too short", SocketFamily::IPV4, "0: 0100007F:1 00000000:0000 0A 0:0 0:0 0 0 0 9 1", true,
     "127.0.0.1", 0, "0.0.0.0", 0, 10, 9, "Get item failed.[line=1]", 2},
    {"state item too short", SocketFamily::IPV4, "0: 0100007F:0277 00000000:0000 A 0:0 0:0 0 0 0 9 1", true,
     "127.0.0.1", 631, "0.0.0.0", 0, 0, 9, "Get value from hexItem failed.[hexItem=A]", 2},
    // The inode column as sscanf's "%lu" reads it, whatever the digits.
    {"inode with a sign", SocketFamily::IPV4, "0: 0100007F:0277 00000000:0000 0A 0:0 0:0 0 0 0 +12 1", true,
     "127.0.0.1", 631, "0.0.0.0", 0, 10, 12, "", -1},
    {"inode followed by letters", SocketFamily::IPV4, "0: 0100007F:0277 00000000:0000 0A 0:0 0:0 0 0 0 12ab 1", true,
     "127.0.0.1", 631, "0.0.0.0", 0, 10, 12, "", -1},
    {"inode of twenty digits", SocketFamily::IPV4,
     "0: 0100007F:0277 00000000:0000 0A 0:0 0:0 0 0 0 18446744073709551615 1", true, "127.0.0.1", 631, "0.0.0.0",
     0, 10, 18446744073709551615ULL, "", -1},
    {"inode past 64 bits", SocketFamily::IPV4,
     "0: 0100007F:0277 00000000:0000 0A 0:0 0:0 0 0 0 99999999999999999999 1", true, "127.0.0.1", 631, "0.0.0.0", 0,
     10, 18446744073709551615ULL, "", -1},
    // A hex item spells bytes two digits at a time; a digit that is not
    // hex counts as 0, and lower case is read like upper case.
    {"hex items in any case and with a stray digit", SocketFamily::IPV4,
     "0: 0100007f:0g77 0101a8c0:01bB 0a 0:0 0:0 0 0 0 9 1", true, "127.0.0.1", 119, "192.168.1.1", 443, 10, 9, "",
     -1},
    {"tcp6 address of the wrong length", SocketFamily::IPV6,
     "0: 0100007F:0277 00000000000000000000000001000000:0000 0A 0:0 0:0 0 0 0 9 1", true, "::", 631, "::1", 0, 10, 9,
     "Trans INET6 to net ip stream failed.[INET6=]", 2},
};

// Joins local ip, host-order local port, remote ip, remote port, state and inode with blanks, so a
// whole record compares in one expectation.
std::string RecordText(const SocketRecord& r)
{
    return r.localIp + " " + std::to_string(Port(r.localPort)) + " " + r.remoteIp + " " +
           std::to_string(Port(r.remotePort)) + " " + std::to_string(r.state) + " " + std::to_string(r.inode);
}

}  // namespace

TEST(SocketLine, ParsesKernelLinesAndSkipsBrokenOnes)
{
    for (const LineCase& c : kLineCases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so the count and the empty-log check cover this line only.
        host::LogCapture capture;
        // Value-initialised, so fields the parser leaves unset read as zero or empty.
        SocketRecord record{};
        ASSERT_EQ(ParseSocketLine(c.line.c_str(), c.family, record), c.parsed);
        if (c.parsed) {
            EXPECT_EQ(record.localIp, c.localIp);
            EXPECT_EQ(Port(record.localPort), c.localPort);
            EXPECT_EQ(record.remoteIp, c.remoteIp);
            EXPECT_EQ(Port(record.remotePort), c.remotePort);
            EXPECT_EQ(record.state, c.state);
            EXPECT_EQ(record.inode, c.inode);
        }
        // A case naming a message expects it exactly once at its level; a case naming none expects
        // no log at all.
        if (c.message[0] != '\0') {
            EXPECT_EQ(capture.Count(c.message, c.level), 1u);
        } else {
            EXPECT_TRUE(capture.Records().empty());
        }
        for (const host::LogRecord& r : capture.Records()) {
            EXPECT_EQ(r.module, "file");
            EXPECT_EQ(r.sourcePath, "src/utils/file/netstat");
        }
    }
}

TEST(SocketLine, PortIsHeldInNetworkByteOrder)
{
    SocketRecord record{};
    ASSERT_TRUE(ParseSocketLine(kCupsLine, SocketFamily::IPV4, record));
    // 631 is 0x0277, so network order puts 0x02 in the first byte whatever the host's byte order.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record.localPort);
    EXPECT_EQ(bytes[0], 0x02);
    EXPECT_EQ(bytes[1], 0x77);
}

TEST(SocketLine, SplitStopsAtFourteenPartsAndKeepsWhatItTook)
{
    std::vector<std::string> parts;
    // Runs of blanks and colons count as one separator, and leading ones are skipped, so the first
    // part is "a"; "o" and "p" are never taken once fourteen parts are held.
    EXPECT_TRUE(SplitSocketLine("  a:b  c::d e f g h i j k l m n o p", parts));
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n"}));
    // The splitter appends to what parts holds and keeps what it took when it fails: "z" is still
    // open at the end of the text and so is dropped, leaving kept, x, y.
    parts.assign(1, "kept");
    EXPECT_FALSE(SplitSocketLine("x y z", parts));
    EXPECT_EQ(parts, (std::vector<std::string>{"kept", "x", "y"})) << "an open part at the end is not taken";
}

TEST(SocketAddress, HexConversionsAndAddressTexts)
{
    struct HexCase {
        const char* item;
        uint32_t expected;
    } hexCases[] = {{"0100007F", 0x7F000001}, {"0101A8C0", 0xC0A80101}, {"ffFFffFF", 0xFFFFFFFF}, {"0A", 7}};
    for (const HexCase& c : hexCases) {
        uint32_t value = 7;
        HexToUint32(c.item, value);
        EXPECT_EQ(value, c.expected) << c.item;
    }
    std::string text = "old";
    Ipv4ToString(0x7F000001, text);
    EXPECT_EQ(text, "127.0.0.1");

    // The 32 digits are taken as four words, the byte pairs of each are reversed, and the result
    // is joined as eight four-digit groups; so 0000FE80 yields 80FE:0000.
    EXPECT_EQ(Ipv6HexToString("00000000000000000000000001000000"), "0000:0000:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(Ipv6HexToString("0000FE80000000000000000001000000"), "80FE:0000:0000:0000:0000:0000:0000:0001");
    // Thirty-one digits is the wrong length and gives an empty string.
    EXPECT_EQ(Ipv6HexToString("0000000000000000000000000100000"), "");

    struct Ipv6Case {
        const char* hex;
        const char* text;
    } ipv6Cases[] = {
        {"00000000000000000000000001000000", "::1"},
        {"000080FE000000000000000001000000", "fe80::1"},
        {"0000000000000000FFFF00000100000A", "::ffff:10.0.0.1"},
        {"B80D0120000000000000000000000000", "2001:db8::"},
    };
    for (const Ipv6Case& c : ipv6Cases) {
        std::string out;
        // NormalizeIpv6 rewrites the grouped text in compressed form, lower case with :: for zero
        // runs and dotted IPv4 for a mapped address.
        NormalizeIpv6(Ipv6HexToString(c.hex).c_str(), out);
        EXPECT_EQ(out, c.text) << c.hex;
    }
}

TEST(SocketTable, WholeTablesFromFiles)
{
    TempDir dir;
    // The broken line between the two good ones is skipped without ending the table.
    std::string tcp = dir.Write("tcp", std::string(kTcpHeader) + kCupsLine + "   2: broken\n" + kEstablishedLine);
    std::string tcp6 = dir.Write("tcp6", std::string(kTcp6Header) + kTcp6LoopbackLine + kTcp6LinkLocalLine);
    std::string headerOnly = dir.Write("header", kTcpHeader);
    std::string empty = dir.Write("empty", "");

    // One record already present, marked by its inode, shows that both parsers append rather than
    // replace.
    std::vector<SocketRecord> records(1);
    records[0].inode = 4242;
    EXPECT_TRUE(ParseIpv4SocketTable(tcp.c_str(), records, nullptr));
    EXPECT_TRUE(ParseIpv6SocketTable(tcp6.c_str(), records, nullptr));
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].inode, 4242u) << "records are appended";
    EXPECT_EQ(RecordText(records[1]), "127.0.0.1 631 0.0.0.0 0 10 812");
    EXPECT_EQ(RecordText(records[2]), "192.168.1.1 36900 127.0.0.1 443 1 40961");
    EXPECT_EQ(RecordText(records[3]), "::1 631 :: 0 10 813");
    EXPECT_EQ(RecordText(records[4]), "fe80::1 22 ::ffff:10.0.0.1 50000 1 9001");

    // Only the empty file logs: a header with no lines is a table without sockets, while an empty
    // file has no first line to skip; both calls still return true and add nothing.
    host::LogCapture capture;
    EXPECT_TRUE(ParseIpv4SocketTable(headerOnly.c_str(), records, nullptr));
    EXPECT_TRUE(ParseIpv6SocketTable(empty.c_str(), records, nullptr));
    EXPECT_EQ(records.size(), 5u);
    EXPECT_EQ(capture.Records().size(), 1u);
    // The message starts with this text and goes on with the error details.
    EXPECT_EQ(capture.Records()[0].message.rfind("Get first line failed.[errorInfo=", 0), 0u);
    EXPECT_EQ(capture.Records()[0].level, 2);
}

// Neighbouring lines share address texts; every line must still get its own
// addresses, and a malformed address is reported on every line that has it.
TEST(SocketTable, EveryLineGetsItsOwnAddresses)
{
    TempDir dir;
    const char* v4[] = {"0100007F", "0100007F", "0101A8C0", "0100007F", "00000000"};
    std::string table = kTcpHeader;
    // Line i pairs address i with address 4-i, so the remote column runs through the list
    // backwards and equal neighbours meet in both orders.
    for (size_t i = 0; i < 5; ++i) {
        table += "0: " + std::string(v4[i]) + ":0016 " + v4[4 - i] + ":0017 01 0:0 0:0 0 0 0 " + std::to_string(i) +
                 " 1\n";
    }
    std::string tcp = dir.Write("tcp", table);
    std::vector<SocketRecord> records;
    ASSERT_TRUE(ParseIpv4SocketTable(tcp.c_str(), records, nullptr));
    ASSERT_EQ(records.size(), 5u);
    const char* texts[] = {"127.0.0.1", "127.0.0.1", "192.168.1.1", "127.0.0.1", "0.0.0.0"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(records[i].localIp, texts[i]) << i;
        EXPECT_EQ(records[i].remoteIp, texts[4 - i]) << i;
    }

    const std::string loopback = "00000000000000000000000001000000";
    // Differs from the loopback address only in its last digit; the grouping keeps the X,
    // normalising rejects it, and the local address falls back to ::.
    const std::string bad = "0000000000000000000000000100000X";
    const std::string v6[] = {loopback, bad, bad, loopback, "000080FE000000000000000001000000"};
    table = kTcp6Header;
    for (const std::string& address : v6) {
        table += "0: " + address + ":0016 " + loopback + ":0017 01 0:0 0:0 0 0 0 5 1\n";
    }
    std::string tcp6 = dir.Write("tcp6", table);
    records.clear();
    host::LogCapture capture;
    ASSERT_TRUE(ParseIpv6SocketTable(tcp6.c_str(), records, nullptr));
    ASSERT_EQ(records.size(), 5u);
    const char* texts6[] = {"::1", "::", "::", "::1", "fe80::1"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(records[i].localIp, texts6[i]) << i;
        EXPECT_EQ(records[i].remoteIp, "::1") << i;
    }
    // Each of the two bad lines logs once, with the grouped text in which the X has moved along
    // with its byte pair.
    EXPECT_EQ(capture.Count("Trans INET6 to net ip stream failed.[INET6=0000:0000:0000:0000:0000:0000:0X00:0001]", 2),
              2u);
}

TEST(SocketTable, MissingTableFailsAtItsLevel)
{
    TempDir dir;
    std::string missing = dir.File("none");
    std::string message = "Open procnet failed.[procnet=" + missing + " errorInfo=No such file or directory]";
    std::vector<SocketRecord> records;
    host::LogCapture capture;
    // IPv4 logs a missing file at level 2 and IPv6 at level 0; both return false and add nothing.
    EXPECT_FALSE(ParseIpv4SocketTable(missing.c_str(), records, nullptr));
    EXPECT_EQ(capture.Count(message, 2), 1u);
    capture.Clear();
    EXPECT_FALSE(ParseIpv6SocketTable(missing.c_str(), records, nullptr));
    EXPECT_EQ(capture.Count(message, 0), 1u) << "an absent IPv6 table is routine";
    EXPECT_TRUE(records.empty());
}

namespace {

// A table served one line per read, which clears the flag when it hands out
// the line numbered stopAt: the walk must take that line and no further one.
struct LineServer {
    std::vector<std::string> lines;
    size_t next = 0;
    // Index of the line whose read clears *flag.
    size_t stopAt = 0;
    bool* flag = nullptr;
};

// Read callback for fopencookie. Each call hands out one line, at most size bytes of it, and
// returns 0 once the lines run out, which stdio takes as end of file. Because the stream never
// holds more than the line just read, a flag cleared during this read is seen by the walker after
// that line and before the next.
ssize_t ServeLine(void* cookie, char* buffer, size_t size)
{
    auto* server = static_cast<LineServer*>(cookie);
    if (server->next >= server->lines.size()) {
        return 0;
    }
    const std::string& line = server->lines[server->next];
    size_t n = std::min(size, line.size());
    memcpy(buffer, line.data(), n);
    if (server->next == server->stopAt) {
        __atomic_store_n(server->flag, false, __ATOMIC_RELEASE);
    }
    ++server->next;
    return static_cast<ssize_t>(n);
}

}  // namespace

TEST(SocketTable, ClearingTheFlagEndsTheWalkBeforeTheNextLine)
{
    bool running = true;
    LineServer server;
    server.lines = {kTcpHeader, kCupsLine, kEstablishedLine, kCupsLine};
    server.stopAt = 2;
    server.flag = &running;
    // Only a read callback: the stream is never written or seeked.
    cookie_io_functions_t io{ServeLine, nullptr, nullptr, nullptr};
    FILE* stream = fopencookie(&server, "r", io);
    ASSERT_NE(stream, nullptr);
    std::vector<SocketRecord> records;
    WalkSocketTable(stream, SocketFamily::IPV4, records, &running);
    fclose(stream);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].inode, 40961u);

    TempDir dir;
    std::string tcp = dir.Write("tcp", std::string(kTcpHeader) + kCupsLine);
    // A flag that is already false leaves the table call successful but adds nothing, so records
    // stays at two.
    bool stopped = false;
    EXPECT_TRUE(ParseIpv4SocketTable(tcp.c_str(), records, &stopped));
    EXPECT_EQ(records.size(), 2u);
}

TEST(ReadLinkTarget, ReadsLinksOnly)
{
    TempDir dir;
    std::string file = dir.Write("file", "x");
    std::string link = dir.File("link");
    // A relative target, which ReadLinkTarget returns as written in the link.
    ASSERT_EQ(symlink("file", link.c_str()), 0);
    std::string target = "old";
    EXPECT_TRUE(ReadLinkTarget(link.c_str(), target));
    EXPECT_EQ(target, "file");
    // A regular file is no link: the call returns false and clears the target.
    EXPECT_FALSE(ReadLinkTarget(file.c_str(), target));
    EXPECT_EQ(target, "");
    target = "old";
    // A null path returns false before touching the target.
    EXPECT_FALSE(ReadLinkTarget(nullptr, target));
    EXPECT_EQ(target, "old");
}
