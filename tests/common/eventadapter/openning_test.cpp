// The event adapter against tables of events: every delivered envelope is
// compared to the byte, every refusal with its messages. The cases live in
// convert_cases.txt and refused_events.txt beside this file.
#include "common/basecomm/common/eventadapter/openning.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/basecomm/common/eventadapter/event_utils.h"
#include "host_control.h"

namespace {

// Every adapter record's sourcePath must begin with this prefix. Messages strips it off, so the
// tables name only the file, such as "openning".
const std::string SOURCE_DIR = "src/common/basecomm/common/eventadapter/";

// One table entry. Its line is the line number of the "== " header and is used only in failure
// traces. A case either has an output or is marked refused, never both.
struct Case {
    std::string name;
    int line = 0;
    std::string input;
    bool refused = false;
    std::string output;
    std::vector<std::string> logs;  // "<level> <file> <message>"
};

// {{X*N}} -> N copies of X.
std::string Expand(const std::string& text)
{
    // X may not contain '*' or '}'. For example, "a{{ab*3}}z" expands to "aabababz"; text outside
    // a marker is copied unchanged.
    static const std::regex repeat(R"(\{\{([^*}]+)\*([0-9]+)\}\})");
    std::string result;
    auto begin = text.cbegin();
    std::smatch match;
    while (std::regex_search(begin, text.cend(), match, repeat)) {
        result.append(begin, match[0].first);
        for (int i = std::stoi(match[2].str()); i > 0; --i) {
            result += match[1].str();
        }
        begin = match[0].second;
    }
    result.append(begin, text.cend());
    return result;
}

std::string Replace(std::string text, const std::string& token, const std::string& by)
{
    // The search resumes after the inserted text, so a replacement that itself contains the token
    // is not scanned again. This matters because @MESSAGE is replaced by the raw event input.
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + by.size())) {
        text.replace(at, token.size(), by);
    }
    return text;
}

// Re-reads the input and prints it in the JSON library's styled form, which is what an "@EVENT"
// placeholder must match. The parse result is not checked.
std::string StyledEvent(const std::string& input)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    reader->parse(input.data(), input.data() + input.size(), &root, &errors);
    return root.toStyledString();
}

std::vector<Case> LoadCases(const std::string& file)
{
    // Cases are read from the source tree named by ZEDO_SOURCE_DIR. Blank lines and "#" lines are
    // skipped, "== " starts a case, and the other line kinds attach to the latest case. A stray or
    // unknown line fails the test but loading goes on.
    std::ifstream in(std::string(ZEDO_SOURCE_DIR) + "/tests/common/eventadapter/" + file);
    EXPECT_TRUE(in.good()) << file;
    std::vector<Case> cases;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line.rfind("== ", 0) == 0) {
            cases.push_back(Case{line.substr(3), number, "", false, "", {}});
            continue;
        }
        if (cases.empty()) {
            ADD_FAILURE() << file << ":" << number << ": text before the first case";
            continue;
        }
        Case& c = cases.back();
        if (line.rfind("in ", 0) == 0) {
            // A later "in" or "out" line in the same case replaces the earlier one. "log" lines
            // accumulate in order.
            c.input = Expand(line.substr(3));
        } else if (line.rfind("out ", 0) == 0) {
            c.output = Expand(line.substr(4));
        } else if (line == "refused") {
            c.refused = true;
        } else if (line.rfind("log ", 0) == 0) {
            c.logs.push_back(line.substr(4));
        } else {
            ADD_FAILURE() << file << ":" << number << ": unknown line: " << line;
        }
    }
    return cases;
}

const char* LevelName(int level)
{
    // Any level other than 0 or 1 prints as "error".
    return level == 0 ? "debug" : level == 1 ? "info" : "error";
}

class EventAdapter : public ::testing::Test {
protected:
    void SetUp() override
    {
        host::SetLogThreshold(3);  // the captures see every message; keep the output quiet
        host::SetAgentSetting("productname", "P");
        host::SetAgentSetting("producttype", "T");
        host::SetAgentSetting("nodemgrip", "N");
    }
    void TearDown() override
    {
        host::ClearAgentSettingOverrides();
        host::SetLogThreshold(1);
    }

    // Each message as "<level> <file> <message>"; all must come from the adapter.
    static std::vector<std::string> Messages(const host::LogCapture& capture)
    {
        // Each record is also checked to come from the "basecomm" module and the adapter's
        // directory, so messages from elsewhere fail the case.
        std::vector<std::string> messages;
        for (const host::LogRecord& r : capture.Records()) {
            EXPECT_EQ(r.module, "basecomm");
            EXPECT_EQ(r.sourcePath.rfind(SOURCE_DIR, 0), 0u) << r.sourcePath;
            messages.push_back(std::string(LevelName(r.level)) + " " + r.sourcePath.substr(SOURCE_DIR.size()) + " " +
                               r.message);
        }
        return messages;
    }

    void RunCases(const std::string& file)
    {
        std::vector<Case> cases = LoadCases(file);
        ASSERT_FALSE(cases.empty());
        for (const Case& c : cases) {
            SCOPED_TRACE(file + ":" + std::to_string(c.line) + ": " + c.name);
            // A delivered case with an empty output is rejected here, because the two fields must
            // disagree.
            ASSERT_NE(c.refused, !c.output.empty()) << "a case is either delivered or refused";
            std::vector<std::string> expected;
            for (const std::string& log : c.logs) {
                // The table's log lines list only what comes before the conversion. A delivered
                // case always ends with the info record appended below, which carries the exact
                // output.
                std::string message = Replace(log, "@MESSAGE", c.input);
                if (log.find("@EVENT") != std::string::npos) {
                    message = Replace(message, "@EVENT", StyledEvent(c.input));
                }
                expected.push_back(message);
            }
            if (!c.refused) {
                expected.push_back("info openning The converted message.[message=" + c.output + "]");
            }

            host::LogCapture capture;
            // The sentinel shows that a refusal leaves the output argument unchanged.
            std::string converted = "untouched";
            bool delivered = ConvertEventMessage(c.input, converted);
            EXPECT_EQ(delivered, !c.refused);
            EXPECT_EQ(converted, c.refused ? "untouched" : c.output);
            EXPECT_EQ(Messages(capture), expected);
        }
    }
};

TEST_F(EventAdapter, DeliveredEventsMatchTheirEnvelopes)
{
    RunCases("convert_cases.txt");
}

TEST_F(EventAdapter, RefusedEventsLogTheirReason)
{
    RunCases("refused_events.txt");
}

TEST_F(EventAdapter, EmptyMessageLogsItsAddress)
{
    const std::string empty;
    host::LogCapture capture;
    std::string converted = "untouched";
    EXPECT_FALSE(ConvertEventMessage(empty, converted));
    EXPECT_EQ(converted, "untouched");
    char expected[64];
    // The expected text holds the address of the empty string's buffer, formatted with %p just as
    // the adapter would print it.
    snprintf(expected, sizeof(expected), "Invalid input parameter.[srcMsg=%p]", static_cast<const void*>(empty.c_str()));
    EXPECT_EQ(Messages(capture), std::vector<std::string>{std::string("error openning ") + expected});
}

// The settings are read in a fixed order, before the type is looked up.
TEST_F(EventAdapter, MissingSettingRefusesEveryEvent)
{
    const struct {
        const char* key;
        const char* message;
    } settings[] = {
        {"productname", "Failed to get product name."},
        {"producttype", "Failed to get product type."},
        {"nodemgrip", "Failed to get nodemgrip."},
    };
    const std::string events[] = {
        R"({"eventType":"webshell","eventTime":"2026-01-01 00:00:00","eventContent":{"path":"/w"}})",
        R"({"eventType":"no-such-type","eventTime":"2026-01-01 00:00:00","eventContent":{}})",
    };
    for (const auto& setting : settings) {
        for (const std::string& event : events) {
            SCOPED_TRACE(std::string(setting.key) + " " + event);
            // SetUp is run again on each pass to restore all three settings, because the previous
            // pass removed one of them.
            SetUp();
            // Only the removed setting's error appears, for both a known and an unknown event
            // type, which shows the settings are read before the type is looked up.
            host::UnsetAgentSetting(setting.key);
            host::LogCapture capture;
            std::string converted;
            EXPECT_FALSE(ConvertEventMessage(event, converted));
            EXPECT_EQ(Messages(capture), std::vector<std::string>{std::string("error openning ") + setting.message});
        }
    }
}

TEST_F(EventAdapter, EmptySettingsAreWrittenAsTheyAre)
{
    host::SetAgentSetting("productname", "");
    host::SetAgentSetting("nodemgrip", "10.0.0.1");
    std::string converted;
    ASSERT_TRUE(ConvertEventMessage(
        R"({"eventType":"rootkit","eventTime":"2026-01-01 00:00:00","eventContent":{"feature":[]}})", converted));
    // The empty product name appears as "source":"", nodemgrip appears as "producer" and
    // producttype as "sourceType". "2026-01-01 00:00:00" becomes 1767225600000 ms, the same value
    // as the "Z" form in EventTimeInMilliseconds.
    EXPECT_EQ(converted,
              R"({"eventCategory":"2016","events":[{"eventType":"Rootkit attack","evidence":null,"level":"Major",)"
              R"("occurTime":1767225600000,"result":"Success","rootkitName":null}],"producer":"10.0.0.1","source":"",)"
              R"("sourceType":"T"})");
}

// The envelope writer must give the JSON library's compact text to the byte.
TEST_F(EventAdapter, CompactWriterMatchesTheLibraryWriter)
{
    // The texts cover key order, integer limits, doubles, control-character escapes, non-ASCII and
    // invalid UTF-8, empty and escaped keys, and deep nesting.
    const std::string texts[] = {
        R"({"b":1,"a":[],"c":{},"d":[{}],"e":null,"f":true,"g":false})",
        R"([0,-1,9223372036854775807,-9223372036854775808,18446744073709551615])",
        R"([0.1,1.5,-2.0,1e20,1e-7,3.14159265358979,123456789012345678901234567890])",
        R"(["plain /path", "quote \" and \\ back", "tab\t nl\n cr\r bs\b ff\f", "\u0000nul", "\u001f\u007f"])",
        R"(["é ü", "\ud83d\ude00", "日本"])",
        "[\"bad \xc3 utf8\", \"cut \xe6\x97\", \"\xff\xfe\", \"overlong \xc0\xaf\"]",
        R"({"k\u00e9y":1,"k\"q":2,"":3,"A":4,"a":5})",
        R"([[[[]]],[[{"x":[1,[2,{"y":null}]]}]]])",
    };
    Json::StreamWriterBuilder builder;
    // An empty indentation makes the library write compact text, with no spaces or newlines.
    builder["indentation"] = "";
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        Json::CharReaderBuilder readerBuilder;
        std::unique_ptr<Json::CharReader> reader(readerBuilder.newCharReader());
        Json::Value value;
        std::string errors;
        ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
        EXPECT_EQ(WriteCompactJson(value), Json::writeString(builder, value));
    }
}

TEST_F(EventAdapter, TruncateStringCutsAtTheLimit)
{
    // The limit counts bytes including the "...". keepHead keeps the front, otherwise the tail is
    // kept. For example, 257 bytes with limit 256 and keepHead false gives "..." plus the last 253
    // bytes, 256 in all. Texts within the limit, the empty text included, come back unchanged.
    const std::string text600(600, 'h');
    const struct {
        std::string text;
        unsigned int limit;
        bool keepHead;
        std::string expected;
    } cases[] = {
        {std::string(255, 'a'), 256, false, std::string(255, 'a')},
        {std::string(256, 'a'), 256, false, std::string(256, 'a')},
        {"b" + std::string(256, 'a'), 256, false, "..." + std::string(253, 'a')},
        {std::string(512, 'c') + "d", 512, true, std::string(509, 'c') + "..."},
        {text600, 512, true, std::string(509, 'h') + "..."},
        {std::string(64, 'n'), 64, true, std::string(64, 'n')},
        {std::string(65, 'n'), 64, true, std::string(61, 'n') + "..."},
        {"", 64, true, ""},
        // The cut is at a byte: the two-byte "é" (c3 a9) loses a byte.
        {"abc\xc3\xa9xyz", 7, true, "abc\xc3..."},
        {"abc\xc3\xa9xyz", 7, false, "...\xa9xyz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 16) + "/" + std::to_string(c.text.size()) + " limit " + std::to_string(c.limit));
        EXPECT_EQ(TruncateString(c.text, c.limit, c.keepHead), c.expected);
    }
}

// Converters and helpers are reachable without the frame's checks (the
// table hands them the parsed root): values that are not objects must be
// refused with a message, never make the JSON library raise.
TEST_F(EventAdapter, HelpersRefuseValuesThatAreNotObjects)
{
    // Null, array, string and integer: none of them is an object.
    const Json::Value values[] = {Json::Value(), Json::Value(Json::arrayValue), Json::Value("text"), Json::Value(3)};
    const EventConverter converters[] = {ConvertDetectUserEvent,   ConvertRootkitEvent,
                                         ConvertWebshellEvent,     ConvertReverseShellEvent,
                                         ConvertFileTamperEvent,   ConvertProcessEscalationEvent,
                                         ConvertFileEscalationEvent};
    for (const Json::Value& value : values) {
        SCOPED_TRACE(value.toStyledString());
        host::LogCapture capture;
        // The sentinel must survive both time helpers. GetLoginTimeMs's result is not checked,
        // only that it leaves ms alone.
        uint64_t ms = 42;
        EXPECT_FALSE(GetEventTimeMs(value, ms));
        GetLoginTimeMs(value, ms);
        EXPECT_EQ(ms, 42u);
        // This direct call also logs "Invalid eventType", so the count of nine below is seven
        // converters, one extra file-tampering check, and this call.
        EXPECT_FALSE(CheckEventTypeAndContent(value, "webshell"));
        for (EventConverter converter : converters) {
            Json::Value converted;
            EXPECT_FALSE(converter(value, converted));
            EXPECT_TRUE(converted.isNull());
        }
        const std::string styled = value.toStyledString();
        EXPECT_EQ(capture.Count("Invalid eventTime.[eventTime=" + styled + "]", 2), 1u);
        EXPECT_EQ(capture.Count("Invalid loginTime.[loginTime=" + styled + "]", 2), 1u);
        // One per converter, two for the one that checks both file-tampering types.
        EXPECT_EQ(capture.Count("Invalid eventType.[eventType=" + styled + "]", 2), 9u);
    }
}

TEST_F(EventAdapter, EventTimeInMilliseconds)
{
    // Fractions below a millisecond are dropped, not rounded: ".0009" gives 0 and "01.001999"
    // gives 1001. The "T…Z" form is read as well, and both forms are counted from the epoch with
    // no local offset.
    const struct {
        const char* time;
        uint64_t expected;
    } cases[] = {
        {"1970-01-01 00:00:00", 0},
        {"1970-01-01 00:00:00.0009", 0},
        {"1970-01-01 00:00:01.001999", 1001},
        {"2026-01-01T00:00:00Z", 1767225600000ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        Json::Value event(Json::objectValue);
        event["eventTime"] = c.time;
        uint64_t ms = 7;
        EXPECT_TRUE(GetEventTimeMs(event, ms));
        EXPECT_EQ(ms, c.expected);
    }
}

}  // namespace
