/*
 * Tests the many-log state file. FormatFollowStates and ParseFollowStates turn a list of
 * FollowPosition into text and back, LoadFollowStates reads a file into such a list, and
 * FollowStatesFile owns one state file for writing. The text is a header line with magic, version,
 * a crc32 of the body and an entry count, then one line per place with its fields in a fixed
 * order, the path and head in lower-case hex. A writer must Open before it can Save: Open takes a
 * lock file beside the state, checks the directory and removes a leftover temporary, and each Save
 * puts a whole new file in the state's place.
 */
#include "utils/logsource/follow_states.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host_control.h"
#include "platform/log.h"
#include "support/temp_dir.h"

namespace {

// A place whose every field depends on n, so that a field read from the
// wrong entry or the wrong column shows.
FollowPosition Place(const std::string& path, uint64_t n)
{
    FollowPosition p;
    p.path = path;
    p.device = 2049 + n;
    p.inode = 1000000 + n * 7;
    p.offset = static_cast<int64_t>(n * 131);
    // The head length runs from 0 to HEAD_SIZE as n grows, and byte i is (n + 37i) mod 256, so
    // across entries every byte value appears.
    for (uint64_t i = 0; i < n % (HEAD_SIZE + 1); ++i) {
        p.head.push_back(static_cast<char>((n + i * 37) & 0xff));  // every byte value, NUL and line feed too
    }
    // Every fifth place has mtime -1 and every third is rotating; a place not rotating has all its
    // rotated fields 0. For n = 3: device 2052, inode 1000021, offset 393, mtime
    // 1765500000123456792, rotating with rotatedInode 7654324 and rotatedOffset 3.
    p.modified = n % 5 == 0 ? -1 : static_cast<int64_t>(1765500000123456789 + n);
    p.rotating = n % 3 == 0;
    p.rotatedDevice = p.rotating ? 2049 : 0;
    p.rotatedInode = p.rotating ? 7654321 + n : 0;
    p.rotatedOffset = p.rotating ? static_cast<int64_t>(n) : 0;
    return p;
}

void ExpectSame(const std::vector<FollowPosition>& a, const std::vector<FollowPosition>& b)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(a[i].path, b[i].path);
        EXPECT_EQ(a[i].device, b[i].device);
        EXPECT_EQ(a[i].inode, b[i].inode);
        EXPECT_EQ(a[i].offset, b[i].offset);
        EXPECT_EQ(a[i].head, b[i].head);
        EXPECT_EQ(a[i].modified, b[i].modified);
        EXPECT_EQ(a[i].rotating, b[i].rotating);
        EXPECT_EQ(a[i].rotatedDevice, b[i].rotatedDevice);
        EXPECT_EQ(a[i].rotatedInode, b[i].rotatedInode);
        EXPECT_EQ(a[i].rotatedOffset, b[i].rotatedOffset);
        // HasFailure covers the whole test so far, so after any failure the comparison ends with
        // the current entry.
        if (::testing::Test::HasFailure()) {
            return;  // one entry's differences are enough to read
        }
    }
}

std::vector<FollowPosition> ManyPlaces(size_t count)
{
    std::vector<FollowPosition> places;
    for (size_t i = 0; i < count; ++i) {
        // Paths differ by index, so no two entries share one.
        places.push_back(Place("/var/log/app/" + std::to_string(i) + ".log", i));
    }
    return places;
}

// A first line of our own over body, with a right checksum: for damage the
// checksum does not catch.
std::string WithHeader(const std::string& body, size_t count, const char* version = "1")
{
    // zlib's crc32 over the body alone, from a zero start; the header then carries it as eight hex
    // digits followed by the count, which the body need not match.
    uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()),
                      static_cast<uInt>(body.size()));
    char header[128];
    snprintf(header, sizeof(header), "zedo-follow-states %s %08lx %zu\n", version, crc, count);
    return header + body;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    // Only the first occurrence is replaced; a missing pattern is a test failure, and the text
    // comes back unchanged.
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(FollowStates, PlacesSurviveFormatAndParse)
{
    FollowPosition extreme = Place("/var/log/a b\n\x01\xff/x.log", 3);  // blanks and a line feed in a name
    extreme.device = UINT64_MAX;
    extreme.inode = 0;
    extreme.offset = INT64_MAX;
    extreme.modified = INT64_MIN;
    extreme.head = std::string(HEAD_SIZE, '\0');
    extreme.rotatedOffset = INT64_MAX;
    struct Case {
        const char* what;
        std::vector<FollowPosition> places;
    } cases[] = {
        {"none", {}},
        {"one", {Place("/var/log/app.log", 1)}},
        {"odd paths and extreme numbers", {extreme, Place("/", 0), Place("/var/log/ends with blank ", 128)}},
        {"twenty thousand", ManyPlaces(20000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = FormatFollowStates(c.places);
        // A stale entry put in first shows that parsing replaces what the vector held.
        std::vector<FollowPosition> back{Place("/stale", 9)};
        std::string reason;
        ASSERT_TRUE(ParseFollowStates(text, back, reason)) << reason;
        ExpectSame(back, c.places);
        // Formatting the parsed places again must give the same bytes.
        EXPECT_EQ(FormatFollowStates(back), text);
        std::string first = text.substr(0, text.find('\n'));
        EXPECT_EQ(first.rfind("zedo-follow-states 1 ", 0), 0u) << first;
        // The header's last word is the entry count.
        EXPECT_EQ(first.substr(first.rfind(' ') + 1), std::to_string(c.places.size()));
    }
    // The crc32 of an empty body is 0, hence eight zeros and a count of 0.
    EXPECT_EQ(FormatFollowStates({}), "zedo-follow-states 1 00000000 0\n");
}

TEST(FollowStates, ParseRefusesDamagedText)
{
    FollowPosition a;
    a.path = "/a";
    a.device = 2049;
    a.inode = 7;
    a.offset = 100;
    a.head = "ab";
    // The fields of a in their fixed order, with single blanks: path and head in lower-case hex of
    // their bytes, numbers in decimal, mtime -1 and every rotation field 0.
    const std::string line = "path=2f61 dev=2049 ino=7 off=100 head=6162 mtime=-1 rot=0 rdev=0 rino=0 roff=0\n";
    // lineB differs only in its path, which reads /b.
    const std::string lineB = Replaced(line, "path=2f61", "path=2f62");
    const std::string body = line + lineB;
    ASSERT_EQ(FormatFollowStates({a}), WithHeader(line, 1));  // the line above is how a is written
    std::string flipped = WithHeader(body, 2);
    // The second-to-last byte is the 0 of roff in lineB, so the body changes while the header's
    // checksum stays as it was.
    flipped[flipped.size() - 2] = '1';
    // The checksum is checked before the count, so a body cut short reports a checksum mismatch;
    // entries are numbered from 1 in the reasons. "junk" has no line feed, so it is trailing junk
    // rather than an entry, while an empty line is a corrupt entry. Numbers are plain decimal: no
    // sign, leading zero or -0; dev must fit 64 bits, and the offset must lie between 0 and
    // INT64_MAX, while mtime may be -1.
    struct Case {
        const char* what;
        std::string text;
        const char* reason;
    } cases[] = {
        {"empty", "", "corrupt"},
        {"bad magic", "zedo-follow-statez" + WithHeader(body, 2).substr(18), "corrupt"},
        {"a one-log state file", FormatFollowState(a), "corrupt"},
        {"first line cut short", "zedo-follow-states 1 0000", "corrupt"},
        {"checksum not hex", "zedo-follow-states 1 0000000g 0\n", "corrupt"},
        {"count not a number", Replaced(WithHeader(body, 2), " 2\n", " x\n"), "corrupt"},
        {"count with a leading zero", Replaced(WithHeader(body, 2), " 2\n", " 02\n"), "corrupt"},
        {"another version", WithHeader(body, 2, "2"), "another version"},
        {"version with a leading zero", WithHeader(body, 2, "01"), "corrupt"},
        {"a byte changed", flipped, "checksum mismatch"},
        {"cut short", WithHeader(body, 2).substr(0, WithHeader(body, 2).size() - 9), "checksum mismatch"},
        {"count too high", WithHeader(body, 3), "count mismatch"},
        {"count too low", WithHeader(body, 1), "count mismatch"},
        {"trailing junk", WithHeader(body + "junk", 2), "trailing junk"},
        {"an empty line", WithHeader(body + "\n", 3), "corrupt entry 3"},
        {"duplicate path", WithHeader(line + lineB + line, 3), "duplicate path in entry 3"},
        {"overflowing number", WithHeader(line + Replaced(lineB, "dev=2049", "dev=18446744073709551616"), 2),
         "corrupt entry 2"},
        {"overflowing offset", WithHeader(Replaced(line, "off=100", "off=9223372036854775808"), 1),
         "corrupt entry 1"},
        {"number with a leading zero", WithHeader(Replaced(line, "ino=7", "ino=07"), 1), "corrupt entry 1"},
        {"minus zero", WithHeader(Replaced(line, "mtime=-1", "mtime=-0"), 1), "corrupt entry 1"},
        {"number with a sign", WithHeader(Replaced(line, "ino=7", "ino=+7"), 1), "corrupt entry 1"},
        {"negative offset", WithHeader(Replaced(line, "off=100", "off=-1"), 1), "corrupt entry 1"},
        {"bad hex", WithHeader(Replaced(line, "head=6162", "head=6g62"), 1), "corrupt entry 1"},
        {"upper-case hex", WithHeader(Replaced(line, "path=2f61", "path=2F61"), 1), "corrupt entry 1"},
        {"odd hex", WithHeader(Replaced(line, "head=6162", "head=616"), 1), "corrupt entry 1"},
        {"relative path", WithHeader(Replaced(line, "path=2f61", "path=61"), 1), "corrupt entry 1"},
        {"empty path", WithHeader(Replaced(line, "path=2f61", "path="), 1), "corrupt entry 1"},
        {"NUL in the path", WithHeader(Replaced(line, "path=2f61", "path=2f0061"), 1), "corrupt entry 1"},
        {"head too long", WithHeader(Replaced(line, "head=6162", "head=" + std::string(2 * HEAD_SIZE + 2, 'a')), 1),
         "corrupt entry 1"},
        {"rot neither 0 nor 1", WithHeader(Replaced(line, "rot=0", "rot=2"), 1), "corrupt entry 1"},
        {"field missing", WithHeader(Replaced(line, " rino=0", ""), 1), "corrupt entry 1"},
        {"fields swapped", WithHeader(Replaced(line, "dev=2049 ino=7", "ino=7 dev=2049"), 1), "corrupt entry 1"},
        {"junk after the last field", WithHeader(Replaced(line, "roff=0\n", "roff=0 x\n"), 1), "corrupt entry 1"},
        {"two blanks", WithHeader(Replaced(line, " ino=", "  ino="), 1), "corrupt entry 1"},
        {"carriage return", WithHeader(Replaced(line, "\n", "\r\n"), 1), "corrupt entry 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<FollowPosition> out{a};
        std::string reason;
        EXPECT_FALSE(ParseFollowStates(c.text, out, reason));
        EXPECT_EQ(reason, c.reason);
        // Every refusal empties the output as well as naming its reason.
        EXPECT_TRUE(out.empty());
    }
    // The undamaged text, for contrast.
    FollowPosition b = a;
    b.path = "/b";
    std::vector<FollowPosition> out;
    std::string reason;
    ASSERT_TRUE(ParseFollowStates(WithHeader(body, 2), out, reason)) << reason;
    ExpectSame(out, {a, b});
}

TEST(FollowStates, MissingOrEmptyFileIsNoPlaces)
{
    testsupport::TempDir dir;
    host::LogCapture log;
    std::vector<FollowPosition> out{Place("/stale", 1)};
    // Even an absent file clears the output, so the caller starts with no places.
    EXPECT_EQ(LoadFollowStates(dir.File("none"), out), FollowStateLoad::ABSENT);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(LoadFollowStates(dir.Write("empty", ""), out), FollowStateLoad::ABSENT);
    EXPECT_TRUE(log.Records().empty());
}

// Whatever is found at the state file's path that cannot be taken is logged
// once, moved aside to <name>.corrupt, and the caller runs on without places.
TEST(FollowStates, FileThatCannotBeTakenIsMovedAside)
{
    const std::string good = FormatFollowStates(ManyPlaces(3));
    enum class Kind { Text, Fifo, Directory, OtherUsersFileBehindLink, LinkPlantedInStickyDirectory };
    struct Case {
        const char* what;
        Kind kind;
        std::string text;
        const char* reason;
    } cases[] = {
        {"corrupt", Kind::Text, "this is not a state file\n", "corrupt"},
        {"cut short", Kind::Text, good.substr(0, good.size() - 20), "checksum mismatch"},
        {"a one-log state file", Kind::Text, FormatFollowState(Place("/var/log/app.log", 1)), "corrupt"},
        {"a FIFO", Kind::Fifo, "", "not a regular file"},
        {"a directory", Kind::Directory, "", "not a regular file"},
        {"a link to another user's file", Kind::OtherUsersFileBehindLink, good, "owned by another user"},
        {"another user's link in a sticky directory", Kind::LinkPlantedInStickyDirectory, good,
         "symbolic link in a shared directory owned by another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        std::string state = dir.File("follow.states");
        switch (c.kind) {
        case Kind::Text:
            dir.Write("follow.states", c.text);
            break;
        case Kind::Fifo:
            ASSERT_EQ(mkfifo(state.c_str(), 0600), 0);
            break;
        case Kind::Directory:
            ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
            break;
        case Kind::OtherUsersFileBehindLink: {
            if (geteuid() != 0) {
                continue;  // needs root to give a file to another user
            }
            std::string theirs = dir.Write("theirs", c.text);
            ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
            ASSERT_EQ(symlink(theirs.c_str(), state.c_str()), 0);
            break;
        }
        case Kind::LinkPlantedInStickyDirectory: {
            if (geteuid() != 0) {
                continue;  // needs root to make another user's link
            }
            std::string shared = dir.File("shared");
            ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
            // mkdir then chmod, since the umask could strip the sticky and world-writable bits.
            ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
            std::string ours = dir.Write("ours", c.text);
            state = shared + "/follow.states";
            ASSERT_EQ(symlink(ours.c_str(), state.c_str()), 0);
            // The link names our own file but belongs to another uid; lchown changes the link, not
            // the file.
            ASSERT_EQ(lchown(state.c_str(), 65534, 65534), 0);
            FollowStatesFile writer;
            std::string error;
            // Open refuses the same link before any load, with the reason after "refused: ".
            EXPECT_FALSE(writer.Open(state, error));
            EXPECT_EQ(error, state + ": refused: " + c.reason);
            break;
        }
        }
        host::LogCapture log;
        std::vector<FollowPosition> out{Place("/stale", 1)};
        EXPECT_EQ(LoadFollowStates(state, out), FollowStateLoad::REFUSED);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(log.Count("Follow state refused, moved aside.[stateFile=" + state + " reason=" + c.reason +
                                " movedTo=" + state + ".corrupt]",
                            LOG_ERROR),
                  1u);
        // The refusal is the only record logged.
        EXPECT_EQ(log.Records().size(), 1u);
        struct stat st;
        EXPECT_NE(lstat(state.c_str(), &st), 0);
        EXPECT_EQ(lstat((state + ".corrupt").c_str(), &st), 0);
        // The caller runs on: a writer makes a fresh file in its place.
        if (c.kind != Kind::LinkPlantedInStickyDirectory) {
            FollowStatesFile writer;
            std::string error;
            ASSERT_TRUE(writer.Open(state, error)) << error;
            ASSERT_TRUE(writer.Save(ManyPlaces(2)));
            EXPECT_EQ(LoadFollowStates(state, out), FollowStateLoad::LOADED);
            ExpectSame(out, ManyPlaces(2));
        }
    }
}

// Each save replaces the file whole (a new inode, never written in place),
// through the unnamed temporary or the named one, and leaves no temporary.
TEST(FollowStatesFile, SavesReplaceTheFileWhole)
{
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed temporary" : "named temporary");
        testsupport::TempDir dir;
        const std::string state = dir.File("follow.states");
        host::LogCapture log;
        // The constructor's flag chooses the unnamed temporary or the named .follow.states.tmp.
        FollowStatesFile writer(unnamed);
        std::string error;
        ASSERT_TRUE(writer.Open(state, error)) << error;
        EXPECT_EQ(writer.Path(), state);
        struct stat lockInfo;
        // Open has already made the lock file, named after the state file with a leading dot.
        EXPECT_EQ(lstat(dir.File(".follow.states.lock").c_str(), &lockInfo), 0);
        ino_t before = 0;
        // Sizes 500, 0 and 3: an empty list is saved like any other.
        for (size_t count : {size_t{500}, size_t{0}, size_t{3}}) {
            const std::vector<FollowPosition> places = ManyPlaces(count);
            ASSERT_TRUE(writer.Save(places));
            std::vector<FollowPosition> loaded;
            ASSERT_EQ(LoadFollowStates(state, loaded), FollowStateLoad::LOADED);
            ExpectSame(loaded, places);
            struct stat st;
            ASSERT_EQ(stat(state.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            // Every save gives the state file a new inode; before starts at 0 for the first.
            EXPECT_NE(st.st_ino, before);
            before = st.st_ino;
            // No named temporary is left after a save in either mode.
            EXPECT_NE(lstat(dir.File(".follow.states.tmp").c_str(), &st), 0);
        }
        EXPECT_TRUE(log.Records().empty());
    }
    // A file readable by its group stays readable; writing stays the owner's.
    testsupport::TempDir dir;
    const std::string state = dir.Write("follow.states", "");
    ASSERT_EQ(chmod(state.c_str(), 0666), 0);
    FollowStatesFile writer;
    std::string error;
    ASSERT_TRUE(writer.Open(state, error)) << error;
    ASSERT_TRUE(writer.Save(ManyPlaces(1)));
    struct stat st;
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    // Mode 0666 becomes 0644: the read bits carry over, and writing stays with the owner.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(FollowStatesFile, SecondWriterOfOneFileIsRefused)
{
    testsupport::TempDir dir;
    const std::string state = dir.File("follow.states");
    // Held by pointer so it can be destroyed mid-test, releasing its lock.
    auto first = std::make_unique<FollowStatesFile>();
    std::string error;
    ASSERT_TRUE(first->Open(state, error)) << error;
    FollowStatesFile second;
    EXPECT_FALSE(second.Open(state, error));
    EXPECT_EQ(error, state + ": another writer holds its lock " + dir.File(".follow.states.lock"));
    // Another process too: flock belongs to the open file, not the process.
    std::string command = "flock -n " + dir.File(".follow.states.lock") + " true";
    // flock -n exits non-zero when it cannot take the lock, so the command fails while first holds
    // it.
    EXPECT_NE(testsupport::Shell(command), 0);
    ASSERT_TRUE(first->Save(ManyPlaces(1)));
    first.reset();
    struct stat st;
    // The message shows only if the lock file is still there; the writer removes it when it goes.
    EXPECT_NE(lstat(dir.File(".follow.states.lock").c_str(), &st), 0) << "the lock file outlives its writer";
    // A failed Open can be retried on the same object once the lock is free.
    ASSERT_TRUE(second.Open(state, error)) << error;
    EXPECT_TRUE(second.Save(ManyPlaces(2)));
}

TEST(FollowStatesFile, OpenRefusesADirectoryOthersCouldWriteIn)
{
    testsupport::TempDir dir;
    enum class Setup { None, Missing, GroupWritable, OthersWritable, AnotherUsers, StateIsDirectory };
    struct Case {
        const char* what;
        Setup setup;
        std::string expected;  // the error after "<state>: "
    } cases[] = {
        {"missing directory", Setup::Missing, "No such file or directory"},
        {"group may write", Setup::GroupWritable, "its directory " + dir.File("d") + " is writable by others"},
        {"others may write", Setup::OthersWritable, "its directory " + dir.File("d") + " is writable by others"},
        {"another user's", Setup::AnotherUsers,
         "its directory " + dir.File("d") + " is owned by neither root nor this process's user (uid " +
             std::to_string(geteuid()) + ")"},
        {"the state path is a directory", Setup::StateIsDirectory, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string d = dir.File("d");
        (void)testsupport::Shell("rm -rf " + d);
        if (c.setup != Setup::Missing) {
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        }
        if (c.setup == Setup::GroupWritable || c.setup == Setup::OthersWritable) {
            // 0770 lets the group write and 0707 others; both are refused with the same error.
            ASSERT_EQ(chmod(d.c_str(), c.setup == Setup::GroupWritable ? 0770 : 0707), 0);
        }
        if (c.setup == Setup::AnotherUsers) {
            if (geteuid() != 0) {
                continue;  // needs root to give a directory away
            }
            ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
        }
        if (c.setup == Setup::StateIsDirectory) {
            ASSERT_EQ(mkdir((d + "/follow.states").c_str(), 0700), 0);
        }
        FollowStatesFile writer;
        std::string error;
        EXPECT_FALSE(writer.Open(d + "/follow.states", error));
        EXPECT_EQ(error, d + "/follow.states: " + c.expected);
        host::LogCapture log;
        // After a failed Open, Save fails at step open with "not open", and no lock file is left
        // in the directory.
        EXPECT_FALSE(writer.Save(ManyPlaces(1)));
        EXPECT_TRUE(log.Contains(
            "Save follow states failed.[stateFile=" + d + "/follow.states step=open errorStr=not open]", LOG_ERROR));
        struct stat st;
        EXPECT_NE(lstat((d + "/.follow.states.lock").c_str(), &st), 0);
    }
}

TEST(FollowStatesFile, OpenRemovesTheTemporaryOfAKilledWriter)
{
    testsupport::TempDir dir;
    const std::string state = dir.File("follow.states");
    const std::string saved = FormatFollowStates(ManyPlaces(2));
    dir.Write("follow.states", saved);
    // A partial temporary such as a killed writer leaves: Open removes it, logs that once at
    // LOG_INFO and leaves the saved state as it was.
    const std::string temp = dir.Write(".follow.states.tmp", saved.substr(0, 40));
    host::LogCapture log;
    FollowStatesFile writer;
    std::string error;
    ASSERT_TRUE(writer.Open(state, error)) << error;
    struct stat st;
    EXPECT_NE(lstat(temp.c_str(), &st), 0);
    EXPECT_EQ(log.Count("Removed the temporary file of an interrupted save.[stateFile=" + state + " tempFile=" + temp +
                            "]",
                        LOG_INFO),
              1u);
    EXPECT_EQ(testsupport::ReadAll(state), saved);
}

// Restores the file size limit and SIGXFSZ when it goes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        (void)getrlimit(RLIMIT_FSIZE, &old);
        // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG, "File too large", instead
        // of ending the process.
        oldHandler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = old;
        // Only the soft limit changes; the hard limit stays as it was.
        limit.rlim_cur = bytes;
        (void)setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        (void)setrlimit(RLIMIT_FSIZE, &old);
        (void)signal(SIGXFSZ, oldHandler);
    }

private:
    struct rlimit old {};
    void (*oldHandler)(int) = nullptr;
};

// A run of failed saves is logged once, the file keeps its last saved
// places meanwhile, and the first save that works again says so once.
TEST(FollowStatesFile, FailedSavesAreLoggedOncePerRun)
{
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed temporary" : "named temporary");
        testsupport::TempDir dir;
        const std::string state = dir.File("follow.states");
        FollowStatesFile writer(unnamed);
        std::string error;
        ASSERT_TRUE(writer.Open(state, error)) << error;
        const std::vector<FollowPosition> small = ManyPlaces(1);
        const std::vector<FollowPosition> large = ManyPlaces(100);
        ASSERT_TRUE(writer.Save(small));
        host::LogCapture log;
        {
            // Half the size of the large text, so no large save can finish while the limit holds.
            FileSizeLimit limit(FormatFollowStates(large).size() / 2);
            EXPECT_FALSE(writer.Save(large));
            EXPECT_FALSE(writer.Save(large));
        }
        // Two failed saves, one record.
        EXPECT_EQ(log.Count("Save follow states failed.[stateFile=" + state + " step=write errorStr=File too large]",
                            LOG_ERROR),
                  1u);
        EXPECT_EQ(log.Records().size(), 1u);
        std::vector<FollowPosition> loaded;
        ASSERT_EQ(LoadFollowStates(state, loaded), FollowStateLoad::LOADED);
        ExpectSame(loaded, small);
        struct stat st;
        // A failed save leaves no temporary behind.
        EXPECT_NE(lstat(dir.File(".follow.states.tmp").c_str(), &st), 0);

        ASSERT_TRUE(writer.Save(large));
        ASSERT_TRUE(writer.Save(large));
        // The first save that works after the run logs once with the number of failed saves; the
        // second logs nothing.
        EXPECT_EQ(log.Count("Save follow states works again.[stateFile=" + state + " failedSaves=2]", LOG_INFO), 1u);
        EXPECT_EQ(log.Records().size(), 2u);
        ASSERT_EQ(LoadFollowStates(state, loaded), FollowStateLoad::LOADED);
        ExpectSame(loaded, large);
    }
}

// A place the parser would refuse is left out, so that it cannot make the
// whole file refused at the next start; the others are saved.
TEST(FollowStatesFile, PlacesThatCannotBeKeptAreLeftOut)
{
    testsupport::TempDir dir;
    const std::string state = dir.File("follow.states");
    FollowStatesFile writer;
    std::string error;
    ASSERT_TRUE(writer.Open(state, error)) << error;
    const std::vector<FollowPosition> good = ManyPlaces(2);
    FollowPosition negative = Place("/var/log/negative.log", 1);
    negative.offset = -5;
    // Three places cannot be kept: a relative path, a second entry for good[0]'s path and a
    // negative offset. The first entry for a path is the one saved, so what loads back is exactly
    // good.
    const std::vector<FollowPosition> mixed = {good[0], Place("relative.log", 1), good[1], Place(good[0].path, 4),
                                               negative};
    host::LogCapture log;
    // The message names the first place left out, with the count left out of that save.
    const std::string message = "Follow state left out of the save.[stateFile=" + state +
                                " path=relative.log reason=path not absolute leftOut=3]";
    ASSERT_TRUE(writer.Save(mixed));
    // The same mixed save again belongs to the same run and logs nothing more.
    ASSERT_TRUE(writer.Save(mixed));
    EXPECT_EQ(log.Count(message, LOG_ERROR), 1u);
    std::vector<FollowPosition> loaded;
    ASSERT_EQ(LoadFollowStates(state, loaded), FollowStateLoad::LOADED);
    ExpectSame(loaded, good);
    ASSERT_TRUE(writer.Save(good));
    ASSERT_TRUE(writer.Save(mixed));  // a new run of them is said again
    EXPECT_EQ(log.Count(message, LOG_ERROR), 2u);
    EXPECT_EQ(log.Records().size(), 2u);
}

}  // namespace
