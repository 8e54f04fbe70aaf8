#include "utils/logsource/journal_reader.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/log.h"
#include "utils/file/error_text.h"

#define JOURNAL_LOG(level, ...) ZEDO_LOG("file", "src/utils/logsource/journal_reader", level, __VA_ARGS__)

extern char** environ;

namespace {

constexpr size_t READ_BLOCK = 64 * 1024;
// How long an ended or told child has to exit before it is killed.
constexpr std::chrono::milliseconds EXIT_GRACE{1000};

std::string ExitText(int status)
{
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

}  // namespace

JournalReader::JournalReader(JournalReaderSettings settings)
    : settings(std::move(settings)), cursor(this->settings.afterCursor)
{
}

JournalReader::~JournalReader()
{
    End(true);
}

bool JournalReader::Start()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        StartFailed(errno);
        return false;
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    std::vector<std::string> args = {settings.program, "--follow", "--output=export", "--no-pager", "--quiet",
                                     cursor.empty() ? settings.fromCursor.empty() ? "--lines=0" : "--cursor=" + settings.fromCursor
                                                   : "--after-cursor=" + cursor,
                                     "--"};
    args.insert(args.end(), settings.matches.begin(), settings.matches.end());
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);

    // The child starts with no signal blocked or ignored, whatever this
    // process does with them.
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    (void)posix_spawnattr_init(&attributes);
    (void)posix_spawn_file_actions_init(&actions);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    (void)posix_spawnattr_setsigmask(&attributes, &none);
    (void)posix_spawnattr_setsigdefault(&attributes, &defaults);
    (void)posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    (void)posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    (void)posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, settings.program.c_str(), &actions, &attributes, argv.data(), environ);
    (void)posix_spawn_file_actions_destroy(&actions);
    (void)posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        StartFailed(failed);
        return false;
    }
    if (failedStarts != 0) {
        JOURNAL_LOG(LOG_INFO, "Journal reader starts again.[program=%s, failedStarts=%u]", settings.program.c_str(),
                    failedStarts);
        failedStarts = 0;
        lastStartError = 0;
    }
    const int flags = fcntl(readEnd.Get(), F_GETFL);
    (void)fcntl(readEnd.Get(), F_SETFL, flags | O_NONBLOCK);
    pipe = std::move(readEnd);
    child = pid;
    parser = JournalExportParser();
    if (starts++ != 0) {
        ++restarts;
    }
    JOURNAL_LOG(LOG_INFO, "Journal reader started.[program=%s, pid=%d, after=%s]", settings.program.c_str(),
                static_cast<int>(pid), cursor.empty() ? "now" : cursor.c_str());
    return true;
}

// Said once per reason while the starts keep failing; the count comes with
// the first start that works.
void JournalReader::StartFailed(int error)
{
    ++failedStarts;
    if (error != lastStartError) {
        JOURNAL_LOG(LOG_ERROR, "Journal reader could not start.[program=%s, reason=%s]", settings.program.c_str(),
                    ErrorText(error).Get());
        lastStartError = error;
    }
}

// Closes the pipe and reaps the child: told to end with SIGTERM when kill
// says so, killed when it has not exited within the grace.
void JournalReader::End(bool kill)
{
    pipe.Reset();
    if (child <= 0) {
        return;
    }
    if (kill) {
        (void)::kill(child, SIGTERM);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + EXIT_GRACE;
    pid_t reaped = 0;
    while ((reaped = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (reaped == 0) {
        (void)::kill(child, SIGKILL);
        while ((reaped = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
        }
    }
    if (!kill) {
        JOURNAL_LOG(LOG_ERROR, "Journal reader ended, it is started again.[status=%s, after=%s]",
                    reaped == child ? ExitText(status).c_str() : "unknown", cursor.empty() ? "now" : cursor.c_str());
    }
    child = -1;
}

void JournalReader::Poll(const JournalExportParser::EntrySink& sink, size_t budget)
{
    const auto now = std::chrono::steady_clock::now();
    if (child <= 0) {
        if (now < nextStart) {
            return;
        }
        nextStart = now + settings.restartDelay;
        if (!Start()) {
            return;
        }
    }
    auto take = [this, &sink](const JournalEntry& entry) {
        sink(entry);
        std::string taken = entry.Cursor();
        if (!taken.empty()) {
            cursor = std::move(taken);
        }
    };
    char block[READ_BLOCK];
    size_t used = 0;
    while (used < budget) {
        const size_t want = budget - used < sizeof(block) ? budget - used : sizeof(block);
        const ssize_t got = read(pipe.Get(), block, want);
        if (got > 0) {
            used += static_cast<size_t>(got);
            if (!parser.Feed(block, static_cast<size_t>(got), take)) {
                JOURNAL_LOG(LOG_ERROR, "Journal output broke the export form, the reader is started again.[after=%s]",
                            cursor.empty() ? "now" : cursor.c_str());
                End(true);
                nextStart = std::chrono::steady_clock::now() + settings.restartDelay;
                return;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno == EAGAIN) {
            return;
        }
        // The end of its output: the child ended (or a read failed).
        End(false);
        nextStart = std::chrono::steady_clock::now() + settings.restartDelay;
        return;
    }
}
