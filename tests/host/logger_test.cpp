// What the stand-in logger writes when a message carries hostile text: one
// message is one line, control characters never reach the output raw, and a
// huge message is cut with a note.
#include <gtest/gtest.h>

#include <string>

#include "host_control.h"
#include "platform/host_services.h"
#include "support/temp_dir.h"

namespace {

// Writes one error message with the text as its only argument and returns
// what the logger wrote to its file.
std::string WrittenFor(const std::string& text)
{
    testsupport::TempDir dir;
    EXPECT_TRUE(host::SetLogFile(dir.File("log")));
    int threshold = host::GetLogThreshold();
    host::SetLogThreshold(2);
    LoggerWriteLog(2, 0, 2, "file", "src/utils/file/x", 3, 0, "Bad item.[item=%s]", text.c_str());
    host::SetLogThreshold(threshold);
    EXPECT_TRUE(host::SetLogFile(""));
    return testsupport::ReadAll(dir.File("log"));
}

// The message part of a written line: between "[file] " and " (source:line)\n".
std::string MessageOf(const std::string& written)
{
    size_t start = written.find("[file] ");
    size_t end = written.rfind(" (src/utils/file/x:3)\n");
    if (start == std::string::npos || end == std::string::npos || end < start) {
        return "<malformed: " + written + ">";
    }
    return written.substr(start + 7, end - start - 7);
}

}  // namespace

TEST(Logger, EscapesControlCharactersSoAMessageIsOneLine)
{
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"forged log line", "x\n2026-01-01T00:00:00.000Z INFO [basecomm] forged line",
         "x\\n2026-01-01T00:00:00.000Z INFO [basecomm] forged line"},
        {"carriage return", "a\rb", "a\\rb"},
        {"terminal escape", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"tab and DEL", "a\tb\x7f", "a\\x09b\\x7f"},
        {"UTF-8 and backslashes pass", "caf\xc3\xa9 C:\\n", "caf\xc3\xa9 C:\\n"},
    };
    for (const Case& c : cases) {
        std::string written = WrittenFor(c.text);
        EXPECT_EQ(MessageOf(written), "Bad item.[item=" + c.shown + "]") << c.what;
        EXPECT_EQ(written.find('\n'), written.size() - 1) << c.what << ": one line";
        EXPECT_EQ(written.find('\x1b'), std::string::npos) << c.what;
    }
}

TEST(Logger, CutsAHugeMessageAndSaysHowMuch)
{
    const size_t cap = 64 * 1024;
    std::string prefix = "Bad item.[item=";
    // Fits exactly: nothing cut.
    std::string fits(cap - prefix.size() - 1, 'a');
    EXPECT_EQ(MessageOf(WrittenFor(fits)), prefix + fits + "]");

    // 1 MB of garbage: 64 KiB of it are written, the rest is counted.
    std::string huge(1 << 20, 'g');
    std::string message = MessageOf(WrittenFor(huge));
    size_t total = prefix.size() + huge.size() + 1;
    EXPECT_EQ(message, prefix + std::string(cap - prefix.size(), 'g') + " [message cut: " +
                           std::to_string(total - cap) + " more bytes]");

    // Escapes count as written bytes: an escape is never split.
    std::string controls(cap, '\x01');
    message = MessageOf(WrittenFor(controls));
    size_t note = message.find(" [message cut: ");
    ASSERT_NE(note, std::string::npos);
    EXPECT_LE(note, cap);
    EXPECT_EQ((note - prefix.size()) % 4, 0u) << "whole \\xNN escapes only";
}

TEST(Logger, CapturesKeepTheMessageAsFormatted)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(host::SetLogFile(dir.File("log")));
    {
        host::LogCapture log;
        LoggerWriteLog(2, 0, 2, "file", "src/utils/file/x", 3, 0, "Line.[text=%s]", "a\nb");
        EXPECT_TRUE(log.Contains("Line.[text=a\nb]", 2));
    }
    ASSERT_TRUE(host::SetLogFile(""));
}
