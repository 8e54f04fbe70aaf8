/*
 * Tests ParseStatusLine and GetProcessStatus, which fill a ProcessStatus from the "Key:\tvalue"
 * lines of a process status file. A mask of field bits chooses which of name, parent pid, uids and
 * gids to read. Each field read clears its bit in remaining, and the reading is complete when
 * remaining reaches 0. A selected line that cannot be read makes ParseStatusLine return false with
 * its bit kept, while unselected lines are passed over.
 */
#include "utils/file/status.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_control.h"

namespace {

// Every field the mask can select, with a blank inside the name and four values each for Uid and
// Gid.
const char* const kStatusText[] = {
    "Name:\tmy worker\n", "Umask:\t0022\n", "State:\tS (sleeping)\n", "Tgid:\t4242\n", "Pid:\t4242\n",
    "PPid:\t17\n",        "TracerPid:\t0\n", "Uid:\t1000\t1001\t1002\t1003\n", "Gid:\t20\t21\t22\t23\n",
    "FDSize:\t64\n",
};

// Feeds the status text line by line as the file reader does.
bool ParseText(unsigned int mask, ProcessStatus& status, const char* const* lines, size_t count)
{
    // The record starts zeroed; reading ends at the first line refused or once every selected bit
    // is cleared, and succeeds only if none is left.
    memset(&status, 0, sizeof(status));
    unsigned int remaining = mask;
    for (size_t i = 0; i < count && remaining != 0; ++i) {
        if (!ParseStatusLine(lines[i], mask, remaining, status)) {
            break;
        }
    }
    return remaining == 0;
}

std::string Describe(const ProcessStatus& s)
{
    // Name, ppid, the four uids and the four gids, joined with | and , so one string shows every
    // field read and every one left at zero.
    return std::string(s.name) + "|" + std::to_string(s.ppid) + "|" + std::to_string(s.uid[0]) + "," +
           std::to_string(s.uid[1]) + "," + std::to_string(s.uid[2]) + "," + std::to_string(s.uid[3]) + "|" +
           std::to_string(s.gid[0]) + "," + std::to_string(s.gid[1]) + "," + std::to_string(s.gid[2]) + "," +
           std::to_string(s.gid[3]);
}

}  // namespace

TEST(StatusMask, SelectsOnlyTheAskedFields)
{
    // 15 reads all four fields; bits 16 and 32 match no line, so such a mask never completes,
    // though the known bits in it are still filled.
    struct Case {
        unsigned int mask;
        bool complete;
        const char* fields;
    } cases[] = {
        {0, true, "|0|0,0,0,0|0,0,0,0"},
        {STATUS_FIELD_NAME, true, "my worker|0|0,0,0,0|0,0,0,0"},
        {STATUS_FIELD_PPID | STATUS_FIELD_GID, true, "|17|0,0,0,0|20,21,22,23"},
        {STATUS_FIELD_UID, true, "|0|1000,1001,1002,1003|0,0,0,0"},
        {15, true, "my worker|17|1000,1001,1002,1003|20,21,22,23"},
        {16, false, "|0|0,0,0,0|0,0,0,0"},
        {STATUS_FIELD_NAME | 32, false, "my worker|0|0,0,0,0|0,0,0,0"},
    };
    for (const Case& c : cases) {
        ProcessStatus status;
        EXPECT_EQ(ParseText(c.mask, status, kStatusText, sizeof(kStatusText) / sizeof(kStatusText[0])), c.complete)
            << c.mask;
        EXPECT_EQ(Describe(status), c.fields) << c.mask;
    }
}

TEST(StatusMask, BrokenSelectedLineStopsTheReading)
{
    // A uid line with three values or a ppid that is no number fails when selected and keeps its
    // bit; the same uid line goes on when only gids are asked for, and a ppid of -1 is accepted.
    struct Case {
        const char* line;
        unsigned int mask;
        bool goOn;
        unsigned int remaining;
    } cases[] = {
        {"Uid:\t1\t2\t3\n", STATUS_FIELD_UID, false, STATUS_FIELD_UID},
        {"PPid:\tx\n", STATUS_FIELD_PPID, false, STATUS_FIELD_PPID},
        {"Name:\n", STATUS_FIELD_NAME, false, STATUS_FIELD_NAME},
        {"Uid:\t1\t2\t3\n", STATUS_FIELD_GID, true, STATUS_FIELD_GID},
        {"Gid:\t1\t2\t3\t4\n", STATUS_FIELD_GID | STATUS_FIELD_UID, true, STATUS_FIELD_UID},
        {"PPid:\t-1\n", STATUS_FIELD_PPID, true, 0},
    };
    for (const Case& c : cases) {
        ProcessStatus status{};
        unsigned int remaining = c.mask;
        EXPECT_EQ(ParseStatusLine(c.line, c.mask, remaining, status), c.goOn) << c.line;
        EXPECT_EQ(remaining, c.remaining) << c.line;
    }
}

TEST(StatusName, KeepsTheWholeValueWithItsBlanks)
{
    // The name is everything between the tab and the line feed, blanks and tabs included; without
    // a tab right after the colon the line fails.
    struct Case {
        const char* line;
        bool read;
        std::string name;
    } cases[] = {
        {"Name:\ta b c\n", true, "a b c"},
        {"Name:\t lead and trail \n", true, " lead and trail "},
        {"Name:\ttab\tinside\n", true, "tab\tinside"},
        {"Name:\tno line feed", true, "no line feed"},
        {"Name:\t\n", true, ""},
        {"Name:\n", false, ""},
        {"Name:x\n", false, ""},
    };
    for (const Case& c : cases) {
        ProcessStatus status{};
        unsigned int remaining = STATUS_FIELD_NAME;
        EXPECT_EQ(ParseStatusLine(c.line, STATUS_FIELD_NAME, remaining, status), c.read) << c.line;
        EXPECT_EQ(status.name, c.name) << c.line;
    }

    // A value longer than the record holds is cut, never overflowing it.
    std::string longLine = "Name:\t" + std::string(600, 'n') + "\n";
    ProcessStatus status;
    // Filled with 0xAB so that a missing terminator would show; only STATUS_NAME_SCAN_SIZE
    // characters are kept.
    memset(&status, 0xAB, sizeof(status));
    unsigned int remaining = STATUS_FIELD_NAME;
    ASSERT_TRUE(ParseStatusLine(longLine.c_str(), STATUS_FIELD_NAME, remaining, status));
    EXPECT_EQ(std::string(status.name), std::string(STATUS_NAME_SCAN_SIZE, 'n'));
}

TEST(ProcessStatusFile, OwnProcessAndMissingProcess)
{
    ProcessStatus status;
    memset(&status, 0xAB, sizeof(status));
    // Mask 0 reads nothing but still sets pid and zeroes the rest.
    ASSERT_TRUE(GetProcessStatus(getpid(), 0, status));
    EXPECT_EQ(status.pid, getpid());
    EXPECT_EQ(Describe(status), "|0|0,0,0,0|0,0,0,0") << "mask 0 clears the record and reads nothing";

    // Bit 16 is never satisfied, so the call fails, yet the ppid it read is kept.
    EXPECT_FALSE(GetProcessStatus(getpid(), STATUS_FIELD_PPID | 16, status));
    EXPECT_EQ(status.ppid, getppid()) << "what was read stays";

    host::LogCapture capture;
    memset(&status, 0xAB, sizeof(status));
    // With no status file for the pid, the call fails before the record is touched and logs at
    // level 0.
    EXPECT_FALSE(GetProcessStatus(999999999, 15, status));
    EXPECT_EQ(status.pid, static_cast<int32_t>(0xABABABAB)) << "untouched when the file cannot be opened";
    EXPECT_TRUE(capture.Contains("open status file failed.[pid=999999999]", 0));
}
