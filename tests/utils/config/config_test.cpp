#include "utils/config/config.h"

#include <dirent.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
    {"new file", kMissing, Op::WRITE_STRING, "s", "k", "v", 0, true, "[s]\nk=v"},
    {"empty file", "", Op::WRITE_STRING, "s", "k", "v", 0, true, "[s]\nk=v"},
    {"replace", "[s]\nk=1\n", Op::WRITE_STRING, "s", "k", "v", 0, true, "[s]\nk=v\n"},
    {"append after final line feed", "[s]\nx=1\n", Op::WRITE_STRING, "s", "k", "v", 0, true, "[s]\nx=1\n\nk=v"},
    {"append to last line", "[s]\nx=1", Op::WRITE_STRING, "s", "k", "v", 0, true, "[s]\nx=1\nk=v"},
    {"insert before next header", "[s]\nx=1\n[t]\ny=2\n", Op::WRITE_STRING, "s", "k", "v", 0, true,
     "[s]\nx=1\nk=v\n[t]\ny=2\n"},
    {"new section at end", "[t]\ny=2\n", Op::WRITE_STRING, "s", "k", "v", 0, true, "[t]\ny=2\n\n[s]\nk=v"},
    {"lines trimmed, CR LF to LF", "  [s]  \r\n\t x = 1 \r\n# c \r\n", Op::WRITE_STRING, "s", "k", "v", 0, true,
     "[s]\nx = 1\n# c\n\nk=v"},
    // What the writer recognises.
    {"spacing of the replaced line", "[s]\n k = 1 \nz=0", Op::WRITE_STRING, "s", "k", "v", 0, true, "[s]\nk=v\nz=0"},
    {"only the first duplicate replaced", "[s]\nk=1\nk=2", Op::WRITE_STRING, "s", "k", "v", 0, true,
     "[s]\nk=v\nk=2"},
    {"key before any header never replaced", "k=0\n[s]\nx=1", Op::WRITE_STRING, "s", "k", "v", 0, true,
     "k=0\n[s]\nx=1\nk=v"},
    {"added to the first of two sections", "[s]\na=1\n[t]\n[s]\nk=2", Op::WRITE_STRING, "s", "k", "v", 0, true,
     "[s]\na=1\nk=v\n[t]\n[s]\nk=2"},
    {"blanks inside brackets not the section", "[ s ]\nk=1\n", Op::WRITE_STRING, "s", "k", "v", 0, true,
     "[ s ]\nk=1\n\n[s]\nk=v"},
    {"unclosed bracket ends the section", "[s]\nx=1\n[abc\ny=2", Op::WRITE_STRING, "s", "k", "v", 0, true,
     "[s]\nx=1\nk=v\n[abc\ny=2"},
    {"commented key not replaced", "[s]\n#k=1\n", Op::WRITE_STRING, "s", "k", "v", 0, true, "[s]\n#k=1\n\nk=v"},
    {"zero byte cuts the file", std::string("[s]\nk=1\0junk\nx=2", 17), Op::WRITE_STRING, "s", "k", "v", 0, true,
     "[s]\nk=v"},
    {"over-long line kept", "[s]\n" + kLongLine + "\nk=1", Op::WRITE_STRING, "s", "k", "v", 0, true,
     "[s]\n" + kLongLine + "\nk=v"},
    {"same value still rewritten", "[s]\r\nk=v", Op::WRITE_STRING, "s", "k", "v", 0, true, "[s]\nk=v"},
    {"integer", "[s]\nk=1", Op::WRITE_INT, "s", "k", "", -5, true, "[s]\nk=-5"},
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
    EXPECT_EQ(ReadAll(dir.File("target.ini")), "[s]\nk=v");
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
