#include "utils/config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host_control.h"
#include "utils/safeio/atomic_replace.h"
#include "support/temp_dir.h"
#include "support/wait.h"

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

TEST(ConfigRewrite, KeepsPermissionBitsAndReplacesTheFileBehindALink)
{
    TempDir dir;
    std::string real = dir.Write("real.ini", "[s]\nk=1\n");
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(mkdir(dir.File("links").c_str(), 0755), 0);
    std::string link = dir.File("links/settings.ini");
    ASSERT_EQ(symlink("../real.ini", link.c_str()), 0);
    struct stat before;
    ASSERT_EQ(stat(real.c_str(), &before), 0);

    EXPECT_TRUE(WriteConfigString(link, "s", "k", "2"));

    struct stat linkInfo;
    ASSERT_EQ(lstat(link.c_str(), &linkInfo), 0);
    EXPECT_TRUE(S_ISLNK(linkInfo.st_mode)) << "the link stays a link";
    EXPECT_EQ(ReadAll(real), "[s]\nk=2\n");
    struct stat after;
    ASSERT_EQ(stat(real.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_NE(after.st_ino, before.st_ino) << "the file was replaced, not written in place";
    EXPECT_EQ(DirectoryEntries(dir.Path()).size(), 2u);
    EXPECT_EQ(DirectoryEntries(dir.File("links")).size(), 1u);
}

TEST(ConfigRewrite, DanglingLinkCreatesItsTarget)
{
    TempDir dir;
    std::string link = dir.File("settings.ini");
    ASSERT_EQ(symlink("target.ini", link.c_str()), 0);
    EXPECT_TRUE(WriteConfigString(link, "s", "k", "v"));
    EXPECT_EQ(ReadAll(dir.File("target.ini")), "[s]\nk=v\n");
    struct stat linkInfo;
    ASSERT_EQ(lstat(link.c_str(), &linkInfo), 0);
    EXPECT_TRUE(S_ISLNK(linkInfo.st_mode));
}

// Permission bits do not bind root, so as root each write runs in a child
// that has given up root. A directory that takes no new file, while the file
// in it stays writable: the file cannot be replaced, so it is rewritten in
// place (same inode) and the log says why. A read-only file in a writable
// directory is not written at all.
TEST(ConfigRewrite, DirectoryWithoutRoomRewritesInPlaceAndReadOnlyFileIsLeft)
{
    struct Case {
        const char* name;
        mode_t directoryMode;
        mode_t fileMode;
        bool written;
        const char* message;  // followed by "[filePath=<path>]"
        int level;
    } cases[] = {
        {"directory takes no new file", 0555, 0666, true, "rewrite config in place, directory takes no new file.", 1},
        {"read-only file", 0777, 0444, false, "write config failed.", 2},
        {"both writable", 0777, 0666, true, nullptr, 0},
    };
    const std::string before = "[s]\nk=1\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
        std::string locked = dir.File("locked");
        ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
        std::string path = locked + "/settings.ini";
        {
            FILE* f = fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(before.c_str(), f);
            fclose(f);
        }
        ASSERT_EQ(chmod(path.c_str(), c.fileMode), 0);
        ASSERT_EQ(chmod(locked.c_str(), c.directoryMode), 0);
        struct stat old;
        ASSERT_EQ(stat(path.c_str(), &old), 0);

        bool asRoot = geteuid() == 0;
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const uid_t nobody = 65534;
            if (asRoot && (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                           setresuid(nobody, nobody, nobody) != 0)) {
                _exit(77);
            }
            host::SetLogThreshold(3);
            host::LogCapture capture;
            bool written = WriteConfigString(path, "s", "k", "2");
            bool logged = c.message == nullptr || capture.Contains(c.message + ("[filePath=" + path + "]"), c.level);
            _exit((written ? 1 : 0) | (logged ? 0 : 2));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        (void)chmod(locked.c_str(), 0755);
        if (WEXITSTATUS(status) == 77) {
            GTEST_SKIP() << "cannot give up root to test permissions";
        }
        EXPECT_EQ(WEXITSTATUS(status), c.written ? 1 : 0) << "bit 0: written, bit 1: message missing";
        EXPECT_EQ(ReadAll(path), c.written ? "[s]\nk=2\n" : before);
        if (c.directoryMode == 0555) {
            struct stat after;
            ASSERT_EQ(stat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, old.st_ino) << "written in place";
        }
        EXPECT_EQ(DirectoryEntries(locked).size(), 1u) << "no temporary file is left behind";
    }
}

TEST(ConfigRewrite, NewFileHonoursTheUmask)
{
    TempDir dir;
    mode_t old = umask(027);
    bool written = WriteConfigString(dir.File("new.ini"), "s", "k", "v");
    umask(old);
    ASSERT_TRUE(written);
    struct stat info;
    ASSERT_EQ(stat(dir.File("new.ini").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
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

// ---- The temporary file --------------------------------------------------

// The temporary is its owner's alone from its creation on, whatever the
// umask, named or not; an unnamed one leaves no trace in the directory.
TEST(ConfigRewrite, TemporaryFileIsOwnerOnlyFromItsCreation)
{
    TempDir dir;
    std::string target = dir.File("settings.ini");
    mode_t oldMask = umask(0);
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        std::string tempPath = "unset";
        int fd = CreateConfigTempFile(target, unnamed, tempPath);
        if (fd < 0 && unnamed && (errno == EOPNOTSUPP || errno == EISDIR)) {
            continue;  // a file system without unnamed files
        }
        ASSERT_GE(fd, 0);
        struct stat info;
        ASSERT_EQ(fstat(fd, &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        if (unnamed) {
            EXPECT_TRUE(tempPath.empty());
            EXPECT_TRUE(DirectoryEntries(dir.Path()).empty());
        } else {
            EXPECT_EQ(tempPath.rfind(dir.File(".settings.ini.tmp."), 0), 0u) << tempPath;
            ASSERT_EQ(lstat(tempPath.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0600u);
            EXPECT_EQ(unlink(tempPath.c_str()), 0);
        }
        close(fd);
    }
    umask(oldMask);
}

// Seen from outside while writes run: whatever appears in the directory of
// an owner-only file is never open to group or others, even with umask 0.
TEST(ConfigRewrite, NothingThatAppearsDuringWritesIsReadableByOthers)
{
    TempDir dir;
    std::string path = dir.Write("secret.ini", "[s]\npassword=old\n");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.Path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    mode_t oldMask = umask(0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 50; ++i) {
            EXPECT_TRUE(WriteConfigString(path, "s", "password", "secret" + std::to_string(i)));
        }
        done = true;
    });
    int seen = 0;
    std::vector<std::string> open;
    alignas(inotify_event) char buffer[4096];
    while (!done) {
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, 1, 10) <= 0) {
            continue;
        }
        ssize_t got = read(watch, buffer, sizeof(buffer));
        for (ssize_t at = 0; at < got;) {
            auto* event = reinterpret_cast<inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            struct stat info;
            if (event->len > 0 && lstat(dir.File(event->name).c_str(), &info) == 0) {
                ++seen;
                if ((info.st_mode & 077) != 0) {
                    open.push_back(event->name);
                }
            }
        }
    }
    writer.join();
    umask(oldMask);
    close(watch);
    EXPECT_TRUE(open.empty()) << open.size() << " files open to others, first " << open.front();
    EXPECT_GT(seen, 0) << "the watch saw the writes";
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadAll(path), "[s]\npassword=secret49\n");
}

// A writer killed between naming its temporary and renaming it leaves the
// temporary behind; the next writer removes it, and nothing else.
TEST(ConfigRewrite, NextWriterRemovesTemporariesOfAnInterruptedWrite)
{
    TempDir dir;
    std::string path = dir.Write("settings.ini", "[s]\nk=1\n");
    dir.Write(".settings.ini.tmp.Ab12Cd", "[s]\nk=half");
    const std::vector<std::string> kept = {".settings.ini.tmp.Ab12Cd7", ".settings.ini.tmp.Ab-2Cd",
                                           ".settings.ini.backup", ".other.ini.tmp.Ab12Cd"};
    for (const std::string& name : kept) {
        dir.Write(name, "mine");
    }
    host::LogCapture capture;
    ASSERT_TRUE(WriteConfigString(path, "s", "k", "2"));
    EXPECT_FALSE(Exists(dir.File(".settings.ini.tmp.Ab12Cd")));
    EXPECT_TRUE(capture.Contains(
        "remove temporary file of an interrupted write.[filePath=" + dir.File(".settings.ini.tmp.Ab12Cd") + "]", 1));
    for (const std::string& name : kept) {
        EXPECT_TRUE(Exists(dir.File(name))) << name;
    }
    EXPECT_EQ(DirectoryEntries(dir.Path()).size(), kept.size() + 1);
}

// A file with other names keeps them: it is written in place, and every name
// shows the new text.
TEST(ConfigRewrite, HardLinkedFileIsRewrittenInPlace)
{
    TempDir dir;
    std::string path = dir.Write("settings.ini", "[s]\nk=1\n");
    std::string other = dir.File("other.ini");
    ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    host::LogCapture capture;
    ASSERT_TRUE(WriteConfigString(path, "s", "k", "2"));
    EXPECT_TRUE(capture.Contains(
        "rewrite config in place, file has more than one hard link.[filePath=" + path + "][links=2]", 1));
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(ReadAll(other), "[s]\nk=2\n");
    EXPECT_EQ(DirectoryEntries(dir.Path()).size(), 2u);
}

// ---- Concurrent and killed writers -------------------------------------------

// Twenty writers of distinct keys on one file: every key lands. A reader
// that takes no lock meanwhile never sees a key vanish, as it would in a
// half-written file.
TEST(ConfigWriters, ConcurrentWritesOfDistinctKeysAllLand)
{
    TempDir dir;
    std::string path = dir.Write("agent.ini", "[agent]\nproductname=hids\n");
    constexpr int kWriters = 20;
    constexpr int kKeysEach = 5;
    std::atomic<int> waiting{kWriters};
    std::atomic<int> finished{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            --waiting;
            while (waiting > 0) {
                std::this_thread::yield();
            }
            for (int k = 0; k < kKeysEach; ++k) {
                std::string key = "w" + std::to_string(w) + "k" + std::to_string(k);
                EXPECT_TRUE(WriteConfigString(path, "agent", key, "v" + std::to_string(w * kKeysEach + k)));
            }
            ++finished;
        });
    }
    size_t fewest = 1;
    size_t previous = 0;
    bool shrank = false;
    while (finished < kWriters) {
        ConfigKeyList keys;
        EXPECT_TRUE(ListConfigKeys(path, keys));
        shrank = shrank || keys.size() < previous;
        previous = keys.size();
        fewest = std::min(fewest, keys.size());
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_FALSE(shrank) << "a reader saw fewer keys than before";
    EXPECT_GE(fewest, 1u) << "a reader saw an empty file";
    ConfigKeyList keys;
    ASSERT_TRUE(ListConfigKeys(path, keys));
    EXPECT_EQ(keys.size(), static_cast<size_t>(kWriters * kKeysEach + 1));
    for (int w = 0; w < kWriters; ++w) {
        for (int k = 0; k < kKeysEach; ++k) {
            std::string value;
            std::string key = "w" + std::to_string(w) + "k" + std::to_string(k);
            EXPECT_TRUE(ReadConfigString(path, "agent", key, value)) << key;
            EXPECT_EQ(value, "v" + std::to_string(w * kKeysEach + k));
        }
    }
    EXPECT_EQ(DirectoryEntries(dir.Path()).size(), 1u);
}

// Writers killed at random moments: the file is always a whole version,
// never empty or cut, the lock of a dead writer never blocks the next one,
// and no temporary outlives the next write.
TEST(ConfigWriters, KilledWritersLeaveAWholeFileAndNoTemporary)
{
    TempDir dir;
    const std::string pad(64 * 1024, 'p');
    const std::string head = "[s]\npad=" + pad + "\nn=";
    // Every version the writer makes ends with a line feed; so does this one.
    std::string path = dir.Write("settings.ini", head + "0\n");
    std::mt19937 rng(20261213);
    int lastSeen = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            host::SetLogThreshold(3);
            for (int32_t n = lastSeen + 1;; ++n) {
                (void)WriteConfigInt(path, "s", "n", n);
            }
        }
        // Once the writer got one write through, it dies somewhere in a later one.
        bool progressed =
            testsupport::WaitFor([&] { return ReadAll(path) != head + std::to_string(lastSeen) + "\n"; });
        usleep(rng() % 5000);
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(progressed) << "the writer was stuck";
        std::string text = ReadAll(path);
        ASSERT_EQ(text.compare(0, head.size(), head), 0) << "the file is cut: " << text.size() << " bytes";
        ASSERT_EQ(text.back(), '\n') << "the file is cut";
        std::string number = text.substr(head.size(), text.size() - head.size() - 1);
        ASSERT_FALSE(number.empty());
        ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << number;
        lastSeen = std::stoi(number);
        for (const std::string& name : DirectoryEntries(dir.Path())) {
            EXPECT_TRUE(name == "settings.ini" || name == ".settings.ini.lock" || name.rfind(".settings.ini.tmp.", 0) == 0)
                << name;
        }
    }
    ASSERT_TRUE(WriteConfigInt(path, "s", "n", -1));
    EXPECT_EQ(ReadAll(path), head + "-1\n");
    EXPECT_EQ(DirectoryEntries(dir.Path()), std::vector<std::string>{"settings.ini"});
}

// ---- Failures that must leave the old bytes -------------------------------

namespace {

// Runs body in a child process and returns its exit status (77: skipped).
template <typename Body>
int InChild(Body body)
{
    pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        alarm(30);
        host::SetLogThreshold(3);
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// A file of exactly size bytes that holds [s] k=1 and padding lines.
std::string ConfigOfSize(size_t size)
{
    std::string text = "[s]\nk=1\n";
    while (text.size() + 900 < size) {
        text += "#" + std::string(898, 'p') + "\n";
    }
    text += "#" + std::string(size - text.size() - 1, 'q');
    return text;
}

}  // namespace

// A full file system: the set fails and the file keeps its old bytes, both
// when a new file would replace it and when it is rewritten in place (a
// hard-linked file). The file ends 10 bytes short of a page, so the longer
// text needs a page the file system no longer has.
TEST(ConfigWrite, FullFileSystemLeavesTheOldBytes)
{
    for (bool hardLinked : {false, true}) {
        SCOPED_TRACE(hardLinked ? "in place" : "replaced");
        TempDir dir;
        std::string mountPoint = dir.File("small");
        ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
        int status = InChild([&] {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=256k") != 0) {
                return 77;
            }
            const std::string path = mountPoint + "/settings.ini";
            const std::string before = ConfigOfSize(4096 * 5 - 10);
            FILE* file = fopen(path.c_str(), "w");
            if (file == nullptr || fwrite(before.data(), 1, before.size(), file) != before.size() || fclose(file) != 0) {
                return 10;
            }
            if (hardLinked && link(path.c_str(), (mountPoint + "/other.ini").c_str()) != 0) {
                return 11;
            }
            // Fill every page that is left.
            int filler = open((mountPoint + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            std::string block(4096, 'f');
            while (write(filler, block.data(), block.size()) > 0) {
            }
            close(filler);
            host::LogCapture capture;
            bool written = WriteConfigString(path, "s", "k", std::string(500, 'v'));
            if (written) {
                return 1;
            }
            if (ReadAll(path) != before) {
                return 2;
            }
            if (!capture.Contains("write config failed.[filePath=" + path + "]", 2)) {
                return 3;
            }
            if (DirectoryEntries(mountPoint).size() != (hardLinked ? 3u : 2u)) {
                return 4;  // a temporary or the lock file was left
            }
            return 0;
        });
        if (status == 77) {
            GTEST_SKIP() << "no private mount namespace here (needs root): the full file system is not tested";
        }
        EXPECT_EQ(status, 0) << "1: written, 2: old bytes changed, 3: no message, 4: file left behind";
    }
}

// The swap fails after the temporary was made and written (rename refused
// by a seccomp filter in a child): the old file stays byte for byte and
// nothing else is left in the directory.
TEST(ConfigWrite, FailedSwapLeavesTheOldFile)
{
    TempDir dir;
    const std::string before = "[s]\r\nk = 1\n#c\n";
    std::string path = dir.Write("settings.ini", before);
    struct stat old;
    ASSERT_EQ(stat(path.c_str(), &old), 0);
    int status = InChild([&] {
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rename, 3, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
        };
        struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            return 77;
        }
        host::LogCapture capture;
        if (WriteConfigString(path, "s", "k", "2")) {
            return 1;
        }
        bool logged = capture.Contains("rename file failed.[filePath=" + path + "][errorInfo=Input/output error]", 2) &&
                      capture.Contains("write config failed.[filePath=" + path + "]", 2);
        return logged ? 0 : 3;
    });
    if (status == 77) {
        GTEST_SKIP() << "no seccomp filter here";
    }
    EXPECT_EQ(status, 0) << "1: written, 3: message missing";
    EXPECT_TRUE(ReadAll(path) == before);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, old.st_ino);
    EXPECT_EQ(DirectoryEntries(dir.Path()), std::vector<std::string>{"settings.ini"}) << "no temporary, no lock file";
}

// ---- Files and locks of other users -----------------------------------------

// In a shared sticky directory, a link another user planted to a root-only
// file is refused (the root-only file untouched), whatever the kernel's
// protected-symlinks setting; the caller's own link there is followed.
TEST(ConfigWrite, RefusesAnotherUsersLinkInASharedStickyDirectory)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "links of another user need root to make";
    }
    struct Case {
        const char* name;
        uid_t linkOwner;
        bool written;
    } const cases[] = {{"another user's link", 65534, false}, {"the writer's own link", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string secret = dir.Write("secret.ini", "[s]\nk=1\n");
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
        std::string shared = dir.File("shared");
        ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        std::string link = shared + "/agent.ini";
        ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), c.linkOwner, static_cast<gid_t>(-1)), 0);
        host::LogCapture capture;
        EXPECT_EQ(WriteConfigString(link, "s", "k", "2"), c.written);
        EXPECT_EQ(ReadAll(secret), c.written ? "[s]\nk=2\n" : "[s]\nk=1\n");
        if (!c.written) {
            EXPECT_TRUE(capture.Contains("open file refused.[filePath=" + link +
                                             "][reason=symbolic link in a shared directory owned by another user]",
                                         2));
            EXPECT_TRUE(capture.Contains("write config failed.[filePath=" + link + "]", 2));
        }
        EXPECT_EQ(DirectoryEntries(shared).size(), 1u);
    }
}

// A user who may only read the file cannot hold up a write: their locks on
// the directory and on the file itself are no writers' lock. A writer that
// holds the lock (here: this test) makes the next one give up after the
// bounded wait, naming the path, and a lock file with rights for others is
// refused.
TEST(ConfigWriters, OnlyWritersCanHoldTheLockAndItsWaitIsBounded)
{
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const std::string before = "[s]\nk=1\n";
    std::string path = dir.Write("settings.ini", before);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    std::string lockPath = dir.File(".settings.ini.lock");

    if (geteuid() == 0) {
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        pid_t reader = fork();
        ASSERT_GE(reader, 0);
        if (reader == 0) {
            const uid_t nobody = 65534;
            if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                setresuid(nobody, nobody, nobody) != 0) {
                _exit(1);
            }
            int directory = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            bool locked = flock(directory, LOCK_SH) == 0 && flock(file, LOCK_EX) == 0;
            (void)!write(ready[1], locked ? "y" : "n", 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char answer = 0;
        ASSERT_EQ(read(ready[0], &answer, 1), 1);
        close(ready[0]);
        EXPECT_EQ(answer, 'y') << "the reader holds its locks";
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(WriteConfigString(path, "s", "k", "2"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ATOMIC_LOCK_WAIT_MS / 2));
        kill(reader, SIGKILL);
        waitpid(reader, nullptr, 0);
        EXPECT_EQ(ReadAll(path), "[s]\nk=2\n");
    }
    const std::string current = ReadAll(path);

    {
        int holder = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX), 0);
        host::LogCapture capture;
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(WriteConfigString(path, "s", "k", "3"));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ATOMIC_LOCK_WAIT_MS));
        EXPECT_TRUE(capture.Contains(
            "wait for write lock timed out.[filePath=" + path + "][lockPath=" + lockPath + "]", 2));
        EXPECT_TRUE(capture.Contains("write config failed.[filePath=" + path + "]", 2));
        close(holder);
        EXPECT_EQ(ReadAll(path), current);
    }
    if (geteuid() == 0) {
        ASSERT_EQ(chown(lockPath.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(lockPath.c_str(), 0666), 0);
        host::LogCapture capture;
        EXPECT_FALSE(WriteConfigString(path, "s", "k", "4")) << "another user's lock file open to everyone";
        const struct passwd* owner = getpwuid(65534);
        const std::string shownOwner = "65534" + (owner != nullptr ? " (" + std::string(owner->pw_name) + ")" : "");
        EXPECT_TRUE(capture.Contains("lock file refused.[filePath=" + path + "][lockPath=" + lockPath + "][owner=" +
                                         shownOwner + "][mode=0666][reason=owned by another user]",
                                     2));
        EXPECT_TRUE(capture.Contains("write config failed.[filePath=" + path + "]", 2));
        EXPECT_EQ(ReadAll(path), current);
        ASSERT_EQ(chown(lockPath.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(lockPath.c_str(), 0600), 0);
    }
    EXPECT_TRUE(WriteConfigString(path, "s", "k", "5")) << "a lock file left by a dead writer is taken over";
    EXPECT_EQ(ReadAll(path), "[s]\nk=5\n");
    EXPECT_FALSE(Exists(lockPath));
}

// Another user swaps the configuration file and their link to a root-only
// file in a shared sticky directory while root writes through the path: no
// write ever reaches the root-only file; each one lands in a regular file at
// the path or is refused (most are: the path changes under every write).
TEST(ConfigWrite, SwappingTheFileAndALinkNeverWritesTheLinkTarget)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "links of another user need root to make";
    }
    TempDir dir;
    const std::string secretText = "[s]\nk=secret\n";
    std::string secret = dir.Write("secret.ini", secretText);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    std::string shared = dir.File("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    std::string path = dir.Write("shared/agent.ini", "[s]\nk=0\n");
    std::string link = shared + "/link";
    ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done) {
            (void)renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
        }
    });
    const int threshold = host::GetLogThreshold();
    host::SetLogThreshold(3);
    int written = 0;
    for (int i = 1; i <= 300; ++i) {
        written += WriteConfigInt(path, "s", "k", i) ? 1 : 0;
    }
    done = true;
    swapper.join();
    host::SetLogThreshold(threshold);
    EXPECT_EQ(ReadAll(secret), secretText) << written << " of 300 writes landed";
}
