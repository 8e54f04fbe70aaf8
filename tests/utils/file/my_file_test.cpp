/*
 * Tests for the file helpers. ReadFile sizes its read from stat, is capped at MAX_READ_FILE_SIZE
 * and refuses empty files. ReadFileByStream and ReadStream grow a buffer chunk by chunk up to a
 * limit. The file also covers WriteFile, CopyFile, IsRegularFile, the HasSpecialWords filter used
 * by RunCommand, and the FileHandle and OpenRegularForRead openers that refuse anything but a
 * regular file. Each host::LogCapture gathers the log records written while it exists, so tests
 * can check which messages a failure produced.
 */
#include "utils/file/my_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host_control.h"
#include "support/temp_dir.h"

using testsupport::ReadAll;
using testsupport::TempDir;

namespace {

// Copies exactly GetSize bytes, so zero bytes inside the content are kept and the terminator is
// not.
std::string Content(const ByteBuffer& buffer)
{
    return std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
}

// The byte after the content must be zero, so callers may read it as text.
bool TerminatedAfterContent(const ByteBuffer& buffer)
{
    // Reads one byte past the content, which is only valid if the buffer holds size plus one
    // bytes.
    return buffer.GetData()[buffer.GetSize()] == 0;
}

// A FIFO, a listening socket and a directory: what another user can put
// where a caller expects a regular file.
class SpecialFiles {
public:
    // EXPECT is used rather than ASSERT, so a failed setup step is reported and the remaining
    // steps still run.
    explicit SpecialFiles(const TempDir& dir) : fifo(dir.File("fifo")), socketPath(dir.File("socket")), directory(dir.File("dir"))
    {
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        EXPECT_EQ(mkdir(directory.c_str(), 0700), 0);
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        (void)strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        // Binding creates the socket file at socketPath, so a later open of that path finds a
        // socket.
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    ~SpecialFiles() { (void)close(listener); }
    // Copies are deleted because the destructor closes listener, and a copy would close it a
    // second time.
    SpecialFiles(const SpecialFiles&) = delete;
    SpecialFiles& operator=(const SpecialFiles&) = delete;

    std::vector<std::string> All() const { return {fifo, socketPath, directory}; }
    // Runs call; false when it is still blocked after two seconds (it is then
    // released by opening the FIFO's other end, so that it can be joined).
    bool ReturnsPromptly(const std::function<void()>& call) const
    {
        // Wrapping the call in a packaged_task runs it on its own thread while the future gives a
        // timed wait.
        std::packaged_task<void()> task(call);
        std::future<void> done = task.get_future();
        std::thread runner(std::move(task));
        bool prompt = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        // A non-blocking open of the write end lets a reader stuck opening the FIFO go on. It is
        // only attempted when the call has not finished.
        int writer = prompt ? -1 : open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // The thread must be joined before returning, since destroying a joinable std::thread
        // terminates the program.
        runner.join();
        if (writer != -1) {
            (void)close(writer);
        }
        return prompt;
    }

    std::string fifo;
    std::string socketPath;
    std::string directory;

private:
    int listener = -1;
};

}  // namespace

TEST(FileReaders, RefuseWhatIsNotARegularFileWithoutBlocking)
{
    TempDir dir;
    SpecialFiles special(dir);
    std::string destination = dir.File("copy");
    // Pairs each reader with the first failure message it is expected to log for a path that is
    // not a regular file.
    struct Reader {
        const char* name;
        std::function<bool(const std::string&)> read;
        const char* failure;
    } readers[] = {
        {"ReadFile", [](const std::string& p) { ByteBuffer b; return ReadFile(p.c_str(), b); }, "open file failed."},
        {"ReadFileByStream", [](const std::string& p) { ByteBuffer b; return ReadFileByStream(p.c_str(), b); },
         "open file failed."},
        {"CopyFile", [&destination](const std::string& p) { return CopyFile(p.c_str(), destination.c_str()); },
         "open src file or dest file failed"},
    };
    for (const Reader& reader : readers) {
        for (const std::string& path : special.All()) {
            host::LogCapture log;
            // Starts true so that a reader that never assigns it fails the EXPECT_FALSE below.
            bool result = true;
            EXPECT_TRUE(special.ReturnsPromptly([&] { result = reader.read(path); })) << reader.name << " " << path;
            EXPECT_FALSE(result) << reader.name << " " << path;
            EXPECT_TRUE(log.Contains(reader.failure, 2)) << reader.name << " " << path;
            EXPECT_TRUE(log.Contains("Not a regular file.[file=" + path + "]", 2)) << reader.name << " " << path;
        }
    }
}

TEST(ReadFile, SizeCapAtExactlyTenMebibytes)
{
    TempDir dir;
    // The file at the cap holds 10485760 bytes. The one over it holds 10485761, the size the
    // refusal message reports.
    std::string atCap = dir.Write("cap", std::string(MAX_READ_FILE_SIZE, 'x'));
    std::string overCap = dir.Write("over", std::string(MAX_READ_FILE_SIZE + 1, 'x'));
    host::LogCapture log;
    ByteBuffer buffer;
    ASSERT_TRUE(ReadFile(atCap.c_str(), buffer));
    EXPECT_EQ(buffer.GetSize(), MAX_READ_FILE_SIZE);
    EXPECT_TRUE(TerminatedAfterContent(buffer));
    EXPECT_FALSE(ReadFile(overCap.c_str(), buffer));
    EXPECT_TRUE(log.Contains("File is too large.[size=10485761]", 2));
    // The refused second read must not clear or shrink what the first read left.
    EXPECT_EQ(buffer.GetSize(), MAX_READ_FILE_SIZE) << "a refused read leaves the buffer as it was";
}

TEST(ReadFile, MissingEmptyAndProcFiles)
{
    TempDir dir;
    std::string empty = dir.Write("empty", "");
    host::LogCapture log;
    ByteBuffer buffer;
    EXPECT_FALSE(ReadFile(dir.File("missing").c_str(), buffer));
    EXPECT_TRUE(log.Contains("open file failed.", 2));
    // Exactly one record shows that a missing file produces only the open failure.
    EXPECT_EQ(log.Records().size(), 1U) << "a missing file is reported once, not also by stat";

    EXPECT_FALSE(ReadFile(empty.c_str(), buffer));
    EXPECT_TRUE(log.Contains("File is empty.[file=" + empty + "]", 0));

    // Files under /proc report a stat size of 0, so the stat-sized reader sees them as empty,
    // while the stream reader reads them to end-of-file.
    EXPECT_FALSE(ReadFile("/proc/self/status", buffer)) << "stat size 0 under /proc";
    ASSERT_TRUE(ReadFileByStream("/proc/self/status", buffer));
    EXPECT_NE(Content(buffer).find("Name:"), std::string::npos);
    EXPECT_TRUE(TerminatedAfterContent(buffer));
}

TEST(ReadStream, GrowsInChunksAndKeepsTheLimit)
{
    // The cases straddle chunk boundaries: one byte, one under a chunk, a chunk, one over, three
    // chunks. A maxSize of 0 sets no limit below these sizes, and an empty file fails without a
    // message.
    struct Case {
        uint64_t fileSize;
        uint64_t maxSize;
        bool ok;
        const char* message;  // expected debug message, or null for none
    } cases[] = {
        {1, 0, true, nullptr},
        {READ_CHUNK_SIZE - 1, 0, true, nullptr},
        {READ_CHUNK_SIZE, 0, true, nullptr},
        {READ_CHUNK_SIZE + 1, 0, true, nullptr},
        {3 * READ_CHUNK_SIZE, 0, true, nullptr},
        {5000, 5000, true, nullptr},
        {5001, 5000, false, "read file.[size=5001 max=5000]"},
        {4096, 100, false, "read file.[size=4096 max=100]"},
        {0, 0, false, nullptr},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::string content(c.fileSize, 'a');
        // Cycling letters make a chunk that is repeated or placed wrongly change the content.
        for (size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<char>('a' + i % 26);
        }
        std::string path = dir.Write("stream", content);
        FileHandle handle;
        ASSERT_TRUE(handle.Open(path.c_str(), "r"));
        host::LogCapture log;
        ByteBuffer buffer;
        bool ok = ReadStream(handle, c.maxSize, buffer);
        EXPECT_EQ(ok, c.ok) << c.fileSize << " / " << c.maxSize;
        if (ok) {
            EXPECT_EQ(Content(buffer), content);
            EXPECT_TRUE(TerminatedAfterContent(buffer));
        } else {
            EXPECT_FALSE(buffer.IsValid()) << "a failed read leaves the buffer empty";
        }
        if (c.message != nullptr) {
            EXPECT_TRUE(log.Contains(c.message, 0)) << c.message;
        } else {
            // Successful reads and the empty-file failure log nothing.
            EXPECT_TRUE(log.Records().empty());
        }
    }
}

TEST(ReadStream, RefusesLimitAboveTenMebibytes)
{
    FileHandle handle;
    ASSERT_TRUE(handle.Open("/proc/self/status", "r"));
    host::LogCapture log;
    ByteBuffer buffer;
    // An empty read fails, so the next call's success shows that this refused call consumed
    // nothing from the stream.
    EXPECT_FALSE(ReadStream(handle, MAX_READ_FILE_SIZE + 1, buffer));
    EXPECT_TRUE(log.Contains("Invalid parameter, max size is too large.", 2));
    EXPECT_TRUE(ReadStream(handle, MAX_READ_FILE_SIZE, buffer));
}

TEST(WriteFile, WritesTruncatesAndReportsOpenFailure)
{
    TempDir dir;
    std::string path = dir.Write("out", "old content that is longer");
    // Writing three bytes over a longer file must leave only those bytes, so WriteFile truncates.
    EXPECT_TRUE(WriteFile(path.c_str(), "new", 3));
    EXPECT_EQ(ReadAll(path), "new");
    EXPECT_TRUE(WriteFile(path.c_str(), "", 0));
    EXPECT_EQ(ReadAll(path), "");

    host::LogCapture log;
    // The parent directories do not exist, so opening fails.
    EXPECT_FALSE(WriteFile(dir.File("no/such/dir").c_str(), "x", 1));
    EXPECT_TRUE(log.Contains("open file failed.", 2));
}

TEST(CopyFile, CopiesAcrossChunksAndLeavesEmptyDestinationOnMissingSource)
{
    TempDir dir;
    std::string content;
    // 2 chunks plus 1 byte makes the copy take several reads, ending with a one-byte tail. The
    // byte values include zero and repeat every 251 bytes, so data at the wrong offset changes the
    // result.
    for (size_t i = 0; i < 2 * READ_CHUNK_SIZE + 1; ++i) {
        content += static_cast<char>(i % 251);
    }
    std::string source = dir.Write("source", content);
    EXPECT_TRUE(CopyFile(source.c_str(), dir.File("copy").c_str()));
    EXPECT_EQ(ReadAll(dir.File("copy")), content);

    std::string destination = dir.Write("dest", "previous");
    host::LogCapture log;
    EXPECT_FALSE(CopyFile(dir.File("missing").c_str(), destination.c_str()));
    EXPECT_TRUE(log.Contains("open src file or dest file failed", 2));
    // The destination is truncated even though the copy fails.
    EXPECT_EQ(ReadAll(destination), "") << "the destination is opened first, so it is left empty";
}

TEST(IsRegularFile, ReportsStatSizeForAnyKindOfFile)
{
    TempDir dir;
    std::string file = dir.Write("file", "12345");
    struct stat dirInfo;
    ASSERT_EQ(stat(dir.Path().c_str(), &dirInfo), 0);

    // Starts at 99 so each check proves the size was written: the stat size for a directory even
    // when the result is false, and 0 for a missing file.
    uint64_t size = 99;
    EXPECT_TRUE(IsRegularFile(file.c_str(), &size));
    EXPECT_EQ(size, 5U);
    EXPECT_FALSE(IsRegularFile(dir.Path().c_str(), &size));
    EXPECT_EQ(size, static_cast<uint64_t>(dirInfo.st_size));
    EXPECT_FALSE(IsRegularFile(dir.File("missing").c_str(), &size));
    EXPECT_EQ(size, 0U);
    // The size pointer is optional, and a null path gives false.
    EXPECT_TRUE(IsRegularFile(file.c_str()));
    EXPECT_FALSE(IsRegularFile(dir.Path().c_str()));
    EXPECT_FALSE(IsRegularFile(nullptr));
}

TEST(HasSpecialWords, RefusesShellControlTokensAndInnerLineBreaks)
{
    struct Case {
        const char* command;
        bool refused;
    } cases[] = {
        {"ls -l /var/log", false},
        {"ls -l /var/log\n", false},
        {"echo 'quoted' \"double\" (sub) {brace} * ? ~", false},
        {"ls | wc", true},
        {"ls; id", true},
        {"sleep 1 &", true},
        {"echo $HOME", true},
        {"true && id", true},
        {"false || id", true},
        {"echo x >> f", true},
        {"echo x > f", true},
        {"wc < f", true},
        {"echo `id`", true},
        {"echo \\n", true},
        {"echo !1", true},
        {"ls\r\nid", true},
        {"ls\nid", true},     // a second command after a line feed
        {"ls\rid", true},     // a lone carriage return
        {"ls\n\n", true},     // more than the one trailing line feed
    };
    // One trailing line feed is allowed, as are quotes, parentheses, braces, glob characters and
    // tilde. Pipes, separators, background, variables, redirection, backticks, backslash, history
    // expansion and any other line break are refused.
    for (const Case& c : cases) {
        EXPECT_EQ(HasSpecialWords(c.command), c.refused) << '"' << c.command << '"';
    }
}

TEST(RunCommand, ReturnsStandardOutputAndRefusesUnsafeOrNullCommands)
{
    ByteBuffer out;
    ASSERT_TRUE(RunCommand("printf hello", out));
    EXPECT_EQ(Content(out), "hello");

    host::LogCapture log;
    // Empty output counts as failure, and it is not logged.
    EXPECT_FALSE(RunCommand("true", out)) << "a command that writes nothing fails";
    EXPECT_TRUE(log.Records().empty());

    EXPECT_FALSE(RunCommand("echo $HOME", out));
    EXPECT_TRUE(log.Contains("the cmd include special words.[cmd=echo $HOME]", 2));

    EXPECT_FALSE(RunCommand(nullptr, out));
    EXPECT_TRUE(log.Contains("Invalid parameter, cmd is null.", 2));
}

TEST(FileHandle, OpensStreamsCloseOnExec)
{
    FileHandle handle;
    ASSERT_TRUE(handle.Open("/proc/self/status", "r"));
    // fileno gives the descriptor behind the stream, so its fdinfo can be read from /proc.
    int fd = fileno(handle.Get());
    std::string fdinfo = ReadAll("/proc/self/fdinfo/" + std::to_string(fd));
    size_t flags = fdinfo.find("flags:");
    ASSERT_NE(flags, std::string::npos);
    // The flags field is printed in octal, hence base 8. Adding 6 skips the "flags:" label.
    unsigned long value = std::stoul(fdinfo.substr(flags + 6), nullptr, 8);
    EXPECT_NE(value & 02000000, 0UL) << "O_CLOEXEC";
}

// Whatever another user puts in a path's place, opening it neither blocks
// (a FIFO without a writer) nor hands back something that is not a file.
TEST(OpenRegularForRead, RefusesEveryKindButARegularFileWithoutBlocking)
{
    TempDir dir;
    std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string socketPath = dir.File("socket");
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    (void)strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    std::string regular = dir.Write("regular", "abc");

    struct Case {
        std::string path;
        int error;
    };
    // Each non-regular kind fails with its own errno. A FIFO without a writer must fail with
    // EINVAL rather than block in open.
    const Case cases[] = {
        {fifo, EINVAL}, {socketPath, ENXIO}, {dir.Path(), EISDIR}, {"/dev/null", EINVAL}, {dir.File("none"), ENOENT},
    };
    for (const Case& c : cases) {
        // Cleared first so that a stale errno cannot match the expected value.
        errno = 0;
        EXPECT_EQ(OpenRegularForRead(c.path.c_str()), -1) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
        FileHandle handle;
        // FileHandle::OpenRegular refuses the same paths.
        EXPECT_FALSE(handle.OpenRegular(c.path.c_str())) << c.path;
    }
    (void)close(listener);

    struct stat info {};
    // The optional stat output reports the opened file, here 3 bytes.
    int fd = OpenRegularForRead(regular.c_str(), &info);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(info.st_size, 3);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    (void)close(fd);
    FileHandle handle;
    ASSERT_TRUE(handle.OpenRegular(regular.c_str()));
    // Zero-filled so that reading 3 bytes leaves a terminator for EXPECT_STREQ.
    char text[4] = {};
    EXPECT_EQ(fread(text, 1, 3, handle.Get()), 3u);
    EXPECT_STREQ(text, "abc");
}
