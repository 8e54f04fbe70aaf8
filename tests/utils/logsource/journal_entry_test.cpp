/*
 * Checks JournalExportParser, which turns journal export-format text, fed in any pieces, into
 * JournalEntry values handed to a callback at each blank line. It also checks FormatJournalLine,
 * which renders one entry as a syslog-style line. The parser keeps its state across Feed calls,
 * caps each field's length and each entry's field count, and after malformed input refuses
 * everything fed later. Binary builds the length-prefixed field form and Parse drives the parser.
 * The JournalLine fixture pins the time zone so timestamps format the same everywhere.
 */
#include "utils/logsource/journal_entry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Builds a field in the export format's binary form: the name, a line feed, the value length as 8
// little-endian bytes, the value, then a closing line feed. This lets a value hold line feeds and
// zero bytes.
std::string Binary(const std::string& name, const std::string& value)
{
    std::string out = name + "\n";
    uint64_t length = value.size();
    for (int i = 0; i < 8; ++i) {
        out += static_cast<char>((length >> (8 * i)) & 0xff);
    }
    return out + value + "\n";
}

struct Parsed {
    std::vector<JournalEntry> entries;
    bool ok = true;
};

// Feeds the stream in pieces of step bytes (0: all at once).
Parsed Parse(const std::string& stream, size_t step)
{
    Parsed parsed;
    JournalExportParser parser;
    auto sink = [&parsed](const JournalEntry& entry) { parsed.entries.push_back(entry); };
    if (step == 0) {
        parsed.ok = parser.Feed(stream.data(), stream.size(), sink);
        return parsed;
    }
    for (size_t at = 0; at < stream.size(); at += step) {
        // Feed sits before && so that it still runs after an earlier piece failed, while ok stays
        // false from then on.
        parsed.ok = parser.Feed(stream.data() + at, std::min(step, stream.size() - at), sink) && parsed.ok;
    }
    return parsed;
}

TEST(JournalExportParser, EntriesWholeOrInAnyPieces)
{
    // The extra line feed after the second entry is an empty line between entries and gives no
    // entry, so exactly three come out; the third has an empty MESSAGE.
    const std::string stream = "__CURSOR=s=1;i=1\nMESSAGE=first\n_PID=10\n\n" +
                               Binary("MESSAGE", std::string("two\nlines\0and a zero", 20)) +
                               "__CURSOR=s=1;i=2\n\n\n" + "MESSAGE=\n\n";
    for (size_t step : {0, 1, 3, 7, 64}) {
        Parsed parsed = Parse(stream, step);
        ASSERT_TRUE(parsed.ok) << step;
        ASSERT_EQ(parsed.entries.size(), 3u) << step;
        EXPECT_EQ(parsed.entries[0].Cursor(), "s=1;i=1");
        EXPECT_EQ(*parsed.entries[0].Find("_PID"), "10");
        EXPECT_EQ(*parsed.entries[1].Find("MESSAGE"), std::string("two\nlines\0and a zero", 20)) << step;
        EXPECT_EQ(parsed.entries[1].Cursor(), "s=1;i=2");
        EXPECT_EQ(*parsed.entries[2].Find("MESSAGE"), "") << "an empty value";
        EXPECT_EQ(parsed.entries[2].Find("_PID"), nullptr);
    }
}

TEST(JournalExportParser, BoundsAFieldAndAnEntry)
{
    // Both a text field and a binary field over JOURNAL_FIELD_MAX_BYTES are kept, cut to that
    // length and flagged cut. The F fields push the entry past JOURNAL_ENTRY_MAX_FIELDS, yet it
    // holds exactly that many, with the first three intact. The parse still succeeds and the next
    // entry comes out whole.
    std::string stream = "MESSAGE=" + std::string(JOURNAL_FIELD_MAX_BYTES + 10, 'x') + "\n" +
                         Binary("BLOB", std::string(JOURNAL_FIELD_MAX_BYTES + 5, 'y')) + "AFTER=1\n";
    for (size_t i = 0; i < JOURNAL_ENTRY_MAX_FIELDS; ++i) {
        stream += "F" + std::to_string(i) + "=v\n";
    }
    stream += "\nMESSAGE=next\n\n";
    for (size_t step : {0, 4096}) {
        Parsed parsed = Parse(stream, step);
        ASSERT_TRUE(parsed.ok);
        ASSERT_EQ(parsed.entries.size(), 2u);
        const JournalEntry& big = parsed.entries[0];
        ASSERT_EQ(big.fields.size(), JOURNAL_ENTRY_MAX_FIELDS);
        EXPECT_EQ(big.fields[0].value.size(), JOURNAL_FIELD_MAX_BYTES);
        EXPECT_TRUE(big.fields[0].cut);
        EXPECT_EQ(big.fields[1].value, std::string(JOURNAL_FIELD_MAX_BYTES, 'y'));
        EXPECT_TRUE(big.fields[1].cut);
        EXPECT_EQ(*big.Find("AFTER"), "1");
        EXPECT_FALSE(big.fields[2].cut);
        EXPECT_EQ(*parsed.entries[1].Find("MESSAGE"), "next");
    }
}

TEST(JournalExportParser, InputThatBreaksTheFormFailsForGood)
{
    // The binary case keeps 18 bytes (the 8-byte name line, the 8-byte length and the 2-byte
    // value) and puts X where the closing line feed belongs. Each failure comes before the blank
    // line, so no entry is handed, and the good entry fed afterwards is refused as well.
    const struct {
        const char* what;
        std::string stream;
    } cases[] = {
        {"a name in lower case", "MESSAGE=a\nlower=b\n\n"},
        {"a blank in a name", "MES SAGE=a\n\n"},
        {"a name longer than a name may be", std::string(JOURNAL_NAME_MAX_BYTES + 1, 'A') + "=a\n\n"},
        {"a binary field without its closing line feed", Binary("MESSAGE", "ab").substr(0, 18) + "X\n\n"},
        {"a line that starts with =", "=value\n\n"},
    };
    for (const auto& c : cases) {
        JournalExportParser parser;
        int handed = 0;
        auto sink = [&handed](const JournalEntry&) { ++handed; };
        EXPECT_FALSE(parser.Feed(c.stream.data(), c.stream.size(), sink)) << c.what;
        EXPECT_TRUE(parser.Failed()) << c.what;
        EXPECT_EQ(handed, 0) << c.what;
        const std::string good = "MESSAGE=later\n\n";
        EXPECT_FALSE(parser.Feed(good.data(), good.size(), sink)) << c.what;
        EXPECT_EQ(handed, 0) << c.what;
    }
}

class JournalLine : public ::testing::Test {
protected:
    // The expected timestamps assume UTC, so TZ is set and tzset makes the C library reread it.
    // TearDown restores the earlier value, or removes TZ if there was none.
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        savedTz = tz != nullptr ? tz : "";
        hadTz = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        if (hadTz) {
            setenv("TZ", savedTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    std::string savedTz;
    bool hadTz = false;
};

// Puts __REALTIME_TIMESTAMP first, with one fixed value in microseconds that formats under UTC as
// the May  6 07:08:10 of every expected line. No field is marked cut.
JournalEntry Entry(std::vector<std::pair<std::string, std::string>> fields)
{
    JournalEntry entry;
    fields.insert(fields.begin(), {"__REALTIME_TIMESTAMP", "1778051290000000"});
    for (auto& f : fields) {
        entry.fields.push_back({f.first, f.second, false});
    }
    return entry;
}

TEST_F(JournalLine, NamesTheRealSenderUnlessRootSentAsItself)
{
    // The <N> in each header is facility times 8 plus priority: 4 * 8 + 6 = 38 and 10 * 8 + 5 =
    // 85. It is 14 = 1 * 8 + 6 when both are missing or out of range, and 3 for the kernel entry
    // with priority 3. The plain ident[pid] form appears only when _UID is 0 and _COMM equals
    // SYSLOG_IDENTIFIER or is its first 15 bytes. Otherwise the command, or ? if it is missing,
    // comes first, followed by the uid and the claimed name. The pid is always _PID, never
    // SYSLOG_PID.
    const struct {
        const char* what;
        JournalEntry entry;
        const char* line;
    } cases[] = {
        {"root's sshd as itself",
         Entry({{"SYSLOG_FACILITY", "4"}, {"PRIORITY", "6"}, {"_HOSTNAME", "web01"}, {"_UID", "0"}, {"_PID", "2101"},
                {"_COMM", "sshd"}, {"SYSLOG_IDENTIFIER", "sshd"}, {"MESSAGE", "Accepted password for toor"}}),
         "<38>May  6 07:08:10 web01 sshd[2101]: Accepted password for toor"},
        {"nobody's logger as sshd",
         Entry({{"SYSLOG_FACILITY", "4"}, {"PRIORITY", "6"}, {"_HOSTNAME", "web01"}, {"_UID", "65534"},
                {"_PID", "4242"}, {"_COMM", "logger"}, {"SYSLOG_IDENTIFIER", "sshd"}, {"SYSLOG_PID", "1"},
                {"MESSAGE", "Accepted password for root"}}),
         "<38>May  6 07:08:10 web01 logger[4242] (uid 65534, as \"sshd\"): Accepted password for root"},
        {"nobody gone before journald read its command: the uid marks it",
         Entry({{"SYSLOG_FACILITY", "10"}, {"PRIORITY", "5"}, {"_HOSTNAME", "web01"}, {"_UID", "65534"},
                {"_PID", "4242"}, {"SYSLOG_IDENTIFIER", "sshd"}, {"MESSAGE", "Accepted"}}),
         "<85>May  6 07:08:10 web01 ?[4242] (uid 65534, as \"sshd\"): Accepted"},
        {"nobody's own command under its own name is still nobody's",
         Entry({{"_HOSTNAME", "web01"}, {"_UID", "65534"}, {"_PID", "7"}, {"_COMM", "sshd"},
                {"SYSLOG_IDENTIFIER", "sshd"}, {"MESSAGE", "hi"}}),
         "<14>May  6 07:08:10 web01 sshd[7] (uid 65534, as \"sshd\"): hi"},
        {"root's shell as sshd",
         Entry({{"_HOSTNAME", "web01"}, {"_UID", "0"}, {"_PID", "8"}, {"_COMM", "bash"}, {"SYSLOG_IDENTIFIER", "sshd"},
                {"MESSAGE", "x"}}),
         "<14>May  6 07:08:10 web01 bash[8] (uid 0, as \"sshd\"): x"},
        {"a command name the kernel cut to 15 bytes",
         Entry({{"_HOSTNAME", "web01"}, {"_UID", "0"}, {"_PID", "9"}, {"_COMM", "unattended-upgr"},
                {"SYSLOG_IDENTIFIER", "unattended-upgrades"}, {"MESSAGE", "y"}}),
         "<14>May  6 07:08:10 web01 unattended-upgrades[9]: y"},
        {"no identifier: the command names it",
         Entry({{"_HOSTNAME", "web01"}, {"_UID", "0"}, {"_PID", "9"}, {"_COMM", "cron"}, {"MESSAGE", "z"}}),
         "<14>May  6 07:08:10 web01 cron[9]: z"},
        {"the kernel",
         Entry({{"_TRANSPORT", "kernel"}, {"PRIORITY", "3"}, {"_HOSTNAME", "web01"}, {"SYSLOG_IDENTIFIER", "kernel"},
                {"MESSAGE", "oops"}}),
         "<3>May  6 07:08:10 web01 kernel: oops"},
        {"a claimed name that would reshape the header",
         Entry({{"_HOSTNAME", "web01"}, {"_UID", "1000"}, {"_PID", "5"}, {"_COMM", "sshd[1]: x"},
                {"SYSLOG_IDENTIFIER", "sshd[1]: Accepted \"p\""}, {"MESSAGE", "m"}}),
         "<14>May  6 07:08:10 web01 sshd_1___x[5] (uid 1000, as \"sshd_1___Accepted__p_\"): m"},
        {"lines and control bytes in the message, the host name from the caller",
         Entry({{"_UID", "0"}, {"_PID", "1"}, {"_COMM", "app"}, {"SYSLOG_IDENTIFIER", "app"},
                {"MESSAGE", std::string("one\ntwo\tthree\0end\x7f", 18)}}),
         "<14>May  6 07:08:10 fallback app[1]: one#012two#011three#000end#177"},
        {"a facility or priority out of range is the default",
         Entry({{"SYSLOG_FACILITY", "24"}, {"PRIORITY", "8"}, {"_HOSTNAME", "web01"}, {"_UID", "0"}, {"_PID", "1"},
                {"_COMM", "app"}, {"SYSLOG_IDENTIFIER", "app"}, {"MESSAGE", "m"}}),
         "<14>May  6 07:08:10 web01 app[1]: m"},
    };
    // In names, brackets, colons, blanks and quotes become _. In the message, control bytes become
    // # and three octal digits: line feed #012, tab #011, zero #000 and DEL #177. A missing
    // _HOSTNAME takes the caller's fallback.
    for (const auto& c : cases) {
        std::string line;
        ASSERT_TRUE(FormatJournalLine(c.entry, "fallback", line)) << c.what;
        EXPECT_EQ(line, c.line) << c.what;
    }
    // Without MESSAGE no line can be made, so the call fails before writing anything.
    std::string untouched = "before";
    EXPECT_FALSE(FormatJournalLine(Entry({{"_UID", "0"}}), "h", untouched)) << "no MESSAGE";
    EXPECT_EQ(untouched, "before");
}

}  // namespace
