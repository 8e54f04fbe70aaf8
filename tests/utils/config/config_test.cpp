#include "utils/config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host_control.h"
#include "support/temp_dir.h"

using testsupport::ReadAll;
using testsupport::TempDir;

namespace {

enum class Op { READ_STRING, READ_INT, WRITE_STRING, WRITE_INT, LIST };

const char* const kMissing = "\x01missing";
const std::string kLongLine(2000, 'a');

// One operation on a file: its bytes before (kMissing: no file), the call,
// the result and what it gave back, and the bytes after (for reads and
// failed writes: unchanged).
struct ConfigCase {
    const char* name;
    std::string before;
    Op op;
    std::string section;
    std::string key;
    std::string value;   // WRITE_STRING: the value; READ_*: expected output; LIST: "sec\tkey\n" lines
    int32_t number;      // WRITE_INT: the value
    bool result;
    std::string after;   // writes only
};

const ConfigCase kCases[] = {
    // Worked examples of a write.
    {"new file", kMissing, Op::WRITE_STRING, "s", "k", "v", 0, true, "[s]\nk=v\n"},
    {"empty file", "", Op::WRITE_STRING, "s", "k", "v", 0, true, "[s]\nk=v\n"},
    {"replace", "[s]\nk=1\n", Op::WRITE_STRING, "s", "k", "v", 0, true, "[s]\nk=v\n"},
    {"append after final line feed", "[s]\nx=1\n", Op::WRITE_STRING, "s", "k", "v", 0, true, "[s]\nx=1\nk=v\n"},
    {"append to last line", "[s]\nx=1", Op::WRITE_STRING, "s", "k", "v", 0, true, "[s]\nx=1\nk=v\n"},
    {"insert before next header", "[s]\nx=1\n[t]\ny=2\n", Op::WRITE_STRING, "s", "k", "v", 0, true,
     "[s]\nx=1\nk=v\n[t]\ny=2\n"},
    {"new section at end", "[t]\ny=2\n", Op::WRITE_STRING, "s", "k", "v", 0, true, "[t]\ny=2\n[s]\nk=v\n"},
    {"blank last line kept, key after it", "[s]\nx=1\n\n", Op::WRITE_STRING, "s", "k", "v", 0, true,
     "[s]\nx=1\n\nk=v\n"},
    {"file of one line feed", "\n", Op::WRITE_STRING, "s", "k", "v", 0, true, "\n[s]\nk=v\n"},
    {"lines trimmed, CR LF to LF", "  [s]  \r\n\t x = 1 \r\n# c \r\n", Op::WRITE_STRING, "s", "k", "v", 0, true,
     "[s]\nx = 1\n# c\nk=v\n"},
    // What the writer recognises.
    {"spacing of the replaced line", "[s]\n k = 1 \nz=0", Op::WRITE_STRING, "s", "k", "v", 0, true,
     "[s]\nk=v\nz=0\n"},
    {"only the first duplicate replaced", "[s]\nk=1\nk=2", Op::WRITE_STRING, "s", "k", "v", 0, true,
     "[s]\nk=v\nk=2\n"},
    {"key before any header never replaced", "k=0\n[s]\nx=1", Op::WRITE_STRING, "s", "k", "v", 0, true,
     "k=0\n[s]\nx=1\nk=v\n"},
    {"added to the first of two sections", "[s]\na=1\n[t]\n[s]\nk=2", Op::WRITE_STRING, "s", "k", "v", 0, true,
     "[s]\na=1\nk=v\n[t]\n[s]\nk=2\n"},
    {"blanks inside brackets not the section", "[ s ]\nk=1\n", Op::WRITE_STRING, "s", "k", "v", 0, true,
     "[ s ]\nk=1\n[s]\nk=v\n"},
    {"unclosed bracket ends the section", "[s]\nx=1\n[abc\ny=2", Op::WRITE_STRING, "s", "k", "v", 0, true,
     "[s]\nx=1\nk=v\n[abc\ny=2\n"},
    {"section that only starts with the name not written", "[st]\nk=1\n", Op::WRITE_STRING, "s", "k", "v", 0,
     true, "[st]\nk=1\n[s]\nk=v\n"},
    {"commented key not replaced", "[s]\n#k=1\n", Op::WRITE_STRING, "s", "k", "v", 0, true, "[s]\n#k=1\nk=v\n"},
    {"zero bytes kept", std::string("[s]\nk=1\nj\0unk\n[t]\ny=\0\nz=2", 25), Op::WRITE_STRING, "s", "k", "v", 0,
     true, std::string("[s]\nk=v\nj\0unk\n[t]\ny=\0\nz=2\n", 26)},
    {"zero byte in the replaced line", std::string("[s]\nk=1\0junk\nx=2", 16), Op::WRITE_STRING, "s", "k", "v", 0,
     true, "[s]\nk=v\nx=2\n"},
    {"over-long line kept", "[s]\n" + kLongLine + "\nk=1", Op::WRITE_STRING, "s", "k", "v", 0, true,
     "[s]\n" + kLongLine + "\nk=v\n"},
    {"same value still rewritten", "[s]\r\nk=v", Op::WRITE_STRING, "s", "k", "v", 0, true, "[s]\nk=v\n"},
    {"integer", "[s]\nk=1", Op::WRITE_INT, "s", "k", "", -5, true, "[s]\nk=-5\n"},
    {"integer, empty key refused", "[s]\nk=1", Op::WRITE_INT, "s", "", "", 7, false, "[s]\nk=1"},
    {"integer, empty section refused", "[s]\nk=1", Op::WRITE_INT, "", "k", "", 7, false, "[s]\nk=1"},
    // Lookups.
    {"found", "[s]\nk=1\n", Op::READ_STRING, "s", "k", "1", 0, true, ""},
    {"trimmed, CR LF", "[s]\r\n  k =  v 1 \r\n", Op::READ_STRING, "s", "k", "v 1", 0, true, ""},
    {"everything after the first equals sign", "[s]\nkey = a=b # note\n", Op::READ_STRING, "s", "key",
     "a=b # note", 0, true, ""},
    {"empty value", "[s]\nk=\n", Op::READ_STRING, "s", "k", "", 0, true, ""},
    {"missing file", kMissing, Op::READ_STRING, "s", "k", "", 0, false, ""},
    {"missing key", "[s]\nx=1\n", Op::READ_STRING, "s", "k", "", 0, false, ""},
    {"key in another section", "[t]\nk=1\n", Op::READ_STRING, "s", "k", "", 0, false, ""},
    {"key before any header", "k=1\n[s]\nx=1", Op::READ_STRING, "s", "k", "", 0, false, ""},
    {"key before any header, empty section", "k=1\n[s]\nx=1", Op::READ_STRING, "", "k", "", 0, false, ""},
    {"only the first of two sections", "[s]\na=1\n[t]\n[s]\nk=2", Op::READ_STRING, "s", "k", "", 0, false, ""},
    {"first key line wins", "[s]\nk=1\nk=2", Op::READ_STRING, "s", "k", "1", 0, true, ""},
    {"blanks inside brackets", "[ s ]x\nk=1\n", Op::READ_STRING, "s", "k", "1", 0, true, ""},
    {"section that only starts with the name", "[st]\nk=1\n[s]\nx=2\n", Op::READ_STRING, "s", "k", "", 0, false, ""},
    {"section that the name only starts", "[s]\nk=1\n", Op::READ_STRING, "st", "k", "", 0, false, ""},
    {"section names are case-sensitive", "[S]\nk=1\n", Op::READ_STRING, "s", "k", "", 0, false, ""},
    {"unclosed bracket ignored", "[s]\n[abc\nk=1", Op::READ_STRING, "s", "k", "1", 0, true, ""},
    {"empty brackets ignored", "[s]\n[]\nk=1", Op::READ_STRING, "s", "k", "1", 0, true, ""},
    {"comment and bare word ignored", "[s]\n#k=0\nk\n k=2", Op::READ_STRING, "s", "k", "2", 0, true, ""},
    {"line of 1023 characters read", "[s]\n" + std::string(1023, 'a') + "\nk=1", Op::READ_STRING, "s", "k", "1",
     0, true, ""},
    {"line of 1024 characters ends the lookup", "[s]\n" + std::string(1024, 'a') + "\nk=1", Op::READ_STRING, "s",
     "k", "", 0, false, ""},
    {"integer", "[s]\nk=-42\n", Op::READ_INT, "s", "k", "-42", 0, true, ""},
    {"integer with trailing text", "[s]\nk=12abc\n", Op::READ_INT, "s", "k", "12", 0, true, ""},
    {"not an integer", "[s]\nk=abc\n", Op::READ_INT, "s", "k", "", 0, false, ""},
    {"integer, empty section refused", "[]\nk=1\n", Op::READ_INT, "", "k", "", 0, false, ""},
    // Listing.
    {"list", "a=1\n[s]\nb = 2\n#c=3\n[ t ]x\nc=3\n[\nd\n=e\nb=5\n", Op::LIST, "", "", "\ta\ns\tb\nt\tc\nt\tb\n", 0,
     true, ""},
    {"list stops at an over-long line", "[s]\na=1\n" + kLongLine + "\nb=2", Op::LIST, "", "", "s\ta\n", 0, true, ""},
    {"list of a missing file", kMissing, Op::LIST, "", "", "", 0, false, ""},
};

std::string FormatKeys(const ConfigKeyList& keys)
{
    std::string text;
    for (const auto& entry : keys) {
        text += entry.first + "\t" + entry.second + "\n";
    }
    return text;
}

bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> DirectoryEntries(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    return names;
}

}  // namespace

TEST(ConfigFile, ReadsWritesAndListsAsTheTableSays)
{
    for (const ConfigCase& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.File("settings.ini");
        bool missing = c.before == kMissing;
        if (!missing) {
            dir.Write("settings.ini", c.before);
        }
        std::string text = "untouched";
        int32_t number = 12345;
        ConfigKeyList keys;
        switch (c.op) {
            case Op::READ_STRING:
                EXPECT_EQ(ReadConfigString(path, c.section, c.key, text), c.result);
                EXPECT_EQ(text, c.result ? c.value : "untouched");
                break;
            case Op::READ_INT:
                EXPECT_EQ(ReadConfigInt(path, c.section, c.key, number), c.result);
                EXPECT_EQ(number, c.result ? std::stoi(c.value) : 12345);
                break;
            case Op::WRITE_STRING:
                EXPECT_EQ(WriteConfigString(path, c.section, c.key, c.value), c.result);
                break;
            case Op::WRITE_INT:
                EXPECT_EQ(WriteConfigInt(path, c.section, c.key, c.number), c.result);
                break;
            case Op::LIST:
                keys.emplace_back("kept", "before");
                EXPECT_EQ(ListConfigKeys(path, keys), c.result);
                EXPECT_EQ(FormatKeys(keys), "kept\tbefore\n" + c.value);
                break;
        }
        bool writes = c.op == Op::WRITE_STRING || c.op == Op::WRITE_INT;
        if (writes && c.result) {
            EXPECT_EQ(ReadAll(path), c.after);
        } else if (missing) {
            EXPECT_FALSE(Exists(path));
        } else {
            EXPECT_EQ(ReadAll(path), c.before);
        }
        EXPECT_EQ(DirectoryEntries(dir.Path()).size(), missing && !(writes && c.result) ? 0u : 1u)
            << "no temporary file is left behind";
    }
}

TEST(ConfigFile, EmptyPathFailsSilently)
{
    host::LogCapture capture;
    std::string value = "untouched";
    int32_t number = 1;
    ConfigKeyList keys;
    EXPECT_FALSE(ReadConfigString("", "s", "k", value));
    EXPECT_FALSE(ReadConfigInt("", "s", "k", number));
    EXPECT_FALSE(WriteConfigString("", "s", "k", "v"));
    EXPECT_FALSE(WriteConfigInt("", "s", "k", 1));
    EXPECT_FALSE(ListConfigKeys("", keys));
    EXPECT_EQ(value, "untouched");
    EXPECT_TRUE(capture.Records().empty());
}

TEST(ConfigFile, ListOfMissingFileLogsOpenFailure)
{
    host::LogCapture capture;
    TempDir dir;
    ConfigKeyList keys;
    EXPECT_FALSE(ListConfigKeys(dir.File("none.ini"), keys));
    EXPECT_TRUE(capture.Contains("Open file failed.[filePaht=" + dir.File("none.ini") + "]", 2));
}

TEST(ConfigRewrite, DirectoryPathFailsWithMessages)
{
    host::LogCapture capture;
    TempDir dir;
    EXPECT_FALSE(WriteConfigString(dir.Path(), "s", "k", "v"));
    EXPECT_TRUE(capture.Contains("open file failed.", 2));
    EXPECT_TRUE(capture.Contains("write config failed.[filePath=" + dir.Path() + "]", 2));
    EXPECT_TRUE(DirectoryEntries(dir.Path()).empty());
}

TEST(ConfigRewrite, OversizedFileIsReadButNotRewritten)
{
    TempDir dir;
    std::string before = "[s]\nk=1\n#" + std::string(10485761 - 9, 'x');
    ASSERT_EQ(before.size(), 10485761u);
    std::string path = dir.Write("big.ini", before);
    host::LogCapture capture;
    std::string value;
    EXPECT_TRUE(ReadConfigString(path, "s", "k", value));
    EXPECT_EQ(value, "1");
    EXPECT_FALSE(WriteConfigString(path, "s", "k", "2"));
    EXPECT_TRUE(capture.Contains("File is too large.[size=10485761]", 2));
    EXPECT_TRUE(capture.Contains("read file failed.[filePaht=" + path + "]", 2));
    EXPECT_TRUE(ReadAll(path) == before) << "the file is untouched";
}

// ---- Files from outside --------------------------------------------------

// Something other than a regular file in the configuration file's place:
// every operation fails at once and names the path in an error log. Each
// call runs in a child under an alarm, so a hang fails the case instead of
// the whole run.
TEST(ConfigFile, NonRegularFileFailsAtOnceAndIsLogged)
{
    TempDir dir;
    std::string fifo = dir.File("fifo.ini");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string directory = dir.File("directory.ini");
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    std::string socketPath = dir.File("socket.ini");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 1), 0);

    struct Kind {
        const char* name;
        std::string path;
    } const kinds[] = {{"fifo", fifo}, {"directory", directory}, {"socket", socketPath}, {"device", "/dev/null"}};
    struct Call {
        Op op;
        const char* message;  // followed by the path and "]"
    } const calls[] = {
        {Op::READ_STRING, "config file is not a regular file.[filePath="},
        {Op::READ_INT, "config file is not a regular file.[filePath="},
        {Op::LIST, "Open file failed.[filePaht="},
        {Op::WRITE_STRING, "write config failed.[filePath="},
    };
    for (const Kind& kind : kinds) {
        for (const Call& call : calls) {
            SCOPED_TRACE(std::string(kind.name) + ", operation " + std::to_string(static_cast<int>(call.op)));
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                alarm(5);
                host::SetLogThreshold(3);
                host::LogCapture capture;
                std::string text;
                int32_t number = 0;
                ConfigKeyList keys;
                bool result = true;
                switch (call.op) {
                    case Op::READ_STRING: result = ReadConfigString(kind.path, "s", "k", text); break;
                    case Op::READ_INT: result = ReadConfigInt(kind.path, "s", "k", number); break;
                    case Op::LIST: result = ListConfigKeys(kind.path, keys); break;
                    default: result = WriteConfigString(kind.path, "s", "k", "v"); break;
                }
                bool logged = capture.Contains(call.message + kind.path + "]", 2);
                _exit((result ? 1 : 0) | (logged ? 0 : 2));
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status)) << "the call hung";
            EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 0: succeeded, bit 1: message missing";
        }
    }
    close(listener);
    struct stat info;
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the FIFO is not replaced";
    EXPECT_EQ(DirectoryEntries(dir.Path()).size(), 3u) << "no temporary file is left behind";
}

// ---- Refused items ---------------------------------------------------------

// Items that would add a line, a header or a key the caller did not ask for
// are refused with the file untouched; odd items that stay one key line are
// written and read back.
TEST(ConfigWrite, RefusesItemsThatWouldChangeTheFileStructure)
{
    struct Case {
        const char* name;
        std::string section;
        std::string key;
        std::string value;
        const char* reason;      // nullptr: written
        std::string shownSection;
        std::string shownKey;
    } const cases[] = {
        {"line feed in value injects a key", "agent", "productname", "hids\nmqproxyip=203.0.113.66",
         "line break in value", "agent", "productname"},
        {"carriage return in value", "agent", "productname", "a\rb", "line break in value", "agent", "productname"},
        {"line feed in key", "agent", "product\nname", "v", "line break in key", "agent", "product\\nname"},
        {"carriage return in section", "agent\r", "k", "v", "line break in section", "agent\\r", "k"},
        {"zero byte in value", "agent", "k", std::string("a\0b", 3), "zero byte in value", "agent", "k"},
        {"key that is a header", "agent", "[agent]", "v", "key starts with [", "agent", "[agent]"},
        {"key that starts with [ after blanks", "agent", " [x", "v", "key starts with [", "agent", " [x"},
        {"key holding =", "agent", "a=b", "v", "key holds =", "agent", "a=b"},
        {"section holding ]", "a]b", "k", "v", "section holds ]", "a]b", "k"},
        {"empty section", "", "mqproxyip", "6.6.6.6", "empty section", "", "mqproxyip"},
        {"blank section", " \t", "k", "v", "blank section", " \\x09", "k"},
        {"empty key", "agent", "", "v", "empty key", "agent", ""},
        {"blank key", "agent", "  ", "v", "blank key", "agent", "  "},
        {"key that is a comment", "agent", "#k", "v", "key starts with #", "agent", "#k"},
        {"key that is a comment after blanks", "agent", " #k", "v", "key starts with #", "agent", " #k"},
        {"key line of 1024 bytes", "agent", "k", std::string(1022, 'v'), "line too long", "agent", "k"},
        {"value of 1100 bytes", "agent", "k", std::string(1100, 'v'), "line too long", "agent", "k"},
        {"header line of 1024 bytes", std::string(1022, 's'), "k", "v", "line too long", std::string(1022, 's'),
         "k"},
        {"key line of 1023 bytes", "agent", "k", std::string(1021, 'v'), nullptr, "", ""},
        {"header line of 1023 bytes", std::string(1021, 's'), "k", "v", nullptr, "", ""},
        {"key that starts with ;", "agent", ";k", "v", nullptr, "", ""},
        {"brackets and = in value", "agent", "k", "a=[b]#c", nullptr, "", ""},
        {"brackets inside key", "agent", "a[b]", "v", nullptr, "", ""},
        {"section that starts with [", "[x", "k", "v", nullptr, "", ""},
    };
    const std::string before = "[agent]\nproductname=hids\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.Write("agent.ini", before);
        struct stat old;
        ASSERT_EQ(stat(path.c_str(), &old), 0);
        host::LogCapture capture;
        bool written = WriteConfigString(path, c.section, c.key, c.value);
        if (c.reason == nullptr) {
            EXPECT_TRUE(written);
            std::string value;
            EXPECT_TRUE(ReadConfigString(path, c.section, c.key, value));
            EXPECT_EQ(value, c.value);
            EXPECT_TRUE(capture.Records().empty());
            continue;
        }
        EXPECT_FALSE(written);
        EXPECT_TRUE(capture.Contains("config item refused.[filePath=" + path + "][section=" + c.shownSection +
                                         "][key=" + c.shownKey + "][reason=" + c.reason + "]",
                                     2));
        EXPECT_EQ(capture.Records().size(), 1u) << "logged once";
        EXPECT_EQ(ReadAll(path), before);
        struct stat after;
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, old.st_ino) << "the file is not even rewritten";
        std::string value;
        EXPECT_FALSE(ReadConfigString(path, "agent", "mqproxyip", value));
        if (c.value.size() > 8) {
            EXPECT_EQ(capture.Records()[0].message.find(c.value), std::string::npos) << "the value is never logged";
        }
    }
    TempDir dir;
    std::string path = dir.Write("agent.ini", before);
    EXPECT_FALSE(WriteConfigInt(path, "agent", "[x]", 1)) << "the integer writer refuses the same items";
    EXPECT_EQ(ReadAll(path), before);
}
