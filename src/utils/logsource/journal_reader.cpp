/*
 * Runs journalctl with --follow and export output as a child, and reads its non-blocking pipe in
 * Poll within a byte budget. The entries go to the sink, and each cursor read goes to the loss
 * tracker. A second journalctl, the checker, exits after answering the tracker's question. It is
 * spawned before a start when a question is due and, while the child runs, after a gap. Poll
 * drives both; an ended child or broken output is ended, and the next start waits restartDelay and
 * resumes after the last cursor.
 */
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
#include "utils/logsource/journal_cursor.h"

#define JOURNAL_LOG(level, ...) ZEDO_LOG("file", "src/utils/logsource/journal_reader", level, __VA_ARGS__)

extern char** environ;

namespace {

constexpr size_t READ_BLOCK = 64 * 1024;
// The most of a question's answer read per poll.
constexpr size_t CHECK_READ_BUDGET = 256 * 1024;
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

// Starts args[0] with args, its standard output the write end of a new
// pipe whose read end (non-blocking, close-on-exec) comes back. The child
// starts with no signal blocked or ignored, whatever this process does with
// them. 0 or the error.
int Spawn(std::vector<std::string> args, UniqueFd& output, pid_t& pid)
{
    int ends[2];
    // Both ends are close-on-exec, so only the copy that dup2 puts on standard output reaches the
    // child.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return errno;
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    std::vector<char*> argv;
    // args is taken by value because argv points into its strings, which must live until
    // posix_spawn returns.
    for (std::string& arg : args) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    (void)posix_spawnattr_init(&attributes);
    (void)posix_spawn_file_actions_init(&actions);
    sigset_t none, defaults;
    sigemptyset(&none);
    // Every signal except SIGKILL and SIGSTOP, whose handling cannot be changed, is set to its
    // default in the child.
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    (void)posix_spawnattr_setsigmask(&attributes, &none);
    (void)posix_spawnattr_setsigdefault(&attributes, &defaults);
    (void)posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    (void)posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    (void)posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
    // posix_spawn does not search PATH, so settings.program must be a path.
    const int failed = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    (void)posix_spawn_file_actions_destroy(&actions);
    (void)posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        return failed;
    }
    // The read end is non-blocking, so a read with nothing there gives EAGAIN and Poll returns
    // instead of waiting.
    const int flags = fcntl(readEnd.Get(), F_GETFL);
    (void)fcntl(readEnd.Get(), F_SETFL, flags | O_NONBLOCK);
    output = std::move(readEnd);
    return 0;
}

// Reaps the child: told to end with SIGTERM when kill says so, killed when
// it has not exited within the grace. False when it could not be reaped.
bool Reap(pid_t pid, bool kill, int& status)
{
    if (kill) {
        (void)::kill(pid, SIGTERM);
    }
    status = 0;
    // Polls waitpid every 5 ms for up to EXIT_GRACE (one second). Past it, sends SIGKILL and waits
    // blocking, retrying on EINTR.
    const auto deadline = std::chrono::steady_clock::now() + EXIT_GRACE;
    pid_t reaped = 0;
    while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (reaped == 0) {
        (void)::kill(pid, SIGKILL);
        while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
    }
    return reaped == pid;
}

}  // namespace

// cursor, where a start resumes, begins as afterCursor; afterwards it follows each entry read.
JournalReader::JournalReader(JournalReaderSettings settings)
    : settings(std::move(settings)), cursor(this->settings.afterCursor)
{
}

JournalReader::~JournalReader()
{
    // Ends the child and any checker still asking, so neither is left running.
    End(true);
    if (checker > 0) {
        int status = 0;
        checkPipe.Reset();
        (void)Reap(checker, true, status);
        checker = -1;
    }
}

bool JournalReader::Start()
{
    std::vector<std::string> args = {settings.program, "--follow", "--output=export", "--no-pager", "--quiet"};
    // cursor, the last entry handed on, goes before fromCursor, which only counts until something
    // has been read.
    const std::string& at = !cursor.empty() ? cursor : settings.fromCursor;
    // Without a place, only entries written from now on are shown. "--" ends the options, so what
    // follows is read as matches.
    if (at.empty()) {
        args.push_back("--lines=0");
    } else {
        // With --follow, journalctl shows ten entries (its default --lines)
        // of those already there after the cursor, the rest only once the
        // journal changes again.
        args.push_back("--cursor=" + at);
        args.push_back("--lines=all");
    }
    args.push_back("--");
    args.insert(args.end(), settings.matches.begin(), settings.matches.end());
    UniqueFd output;
    pid_t pid = -1;
    const int failed = Spawn(std::move(args), output, pid);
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
    pipe = std::move(output);
    child = pid;
    // A fresh parser, so whatever the last child left half-read is dropped and read again after
    // the cursor.
    parser = JournalExportParser();
    // --cursor starts at the cursor's own entry, which was already handed on, so the first entry
    // is left out when it is that one. Starting at fromCursor, leaveOut is empty and that entry
    // goes on.
    leaveOut = cursor;
    // restarts counts every start after the first.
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

// Closes the pipe and reaps the child (told to end when kill says so).
void JournalReader::End(bool kill)
{
    // The pipe is closed first, so a child still writing meets a closed pipe instead of blocking.
    // kill false means the child ended on its own, which is logged.
    pipe.Reset();
    if (child <= 0) {
        return;
    }
    int status = 0;
    const bool reaped = Reap(child, kill, status);
    if (!kill) {
        JOURNAL_LOG(LOG_ERROR, "Journal reader ended, it is started again.[status=%s, after=%s]",
                    reaped ? ExitText(status).c_str() : "unknown", cursor.empty() ? "now" : cursor.c_str());
    }
    child = -1;
}

// A child starts once what the journal removed before its place is known:
// the question is made due here, once per start, and asked first.
bool JournalReader::ReadyToStart(std::chrono::steady_clock::time_point now)
{
    if (checker > 0) {
        return false;
    }
    // startPrepared limits the tracker's Start to once per start, though the question may take
    // several polls. After a cursor, its entry was read (included false); at fromCursor, its entry
    // is still to read.
    if (!startPrepared) {
        if (!cursor.empty()) {
            settings.losses.Start(cursor, false);
        } else if (!settings.fromCursor.empty()) {
            settings.losses.Start(settings.fromCursor, true);
        }
        startPrepared = true;
    }
    if (settings.losses.Pending()) {
        // When the checker cannot be spawned, CheckFailed drops the question and checker stays
        // unset, so the start goes ahead uncounted.
        StartCheck(now);
        if (checker > 0) {
            return false;
        }
    }
    startPrepared = false;
    return true;
}

void JournalReader::StartCheck(std::chrono::steady_clock::time_point now)
{
    UniqueFd output;
    pid_t pid = -1;
    // There is no --follow, so journalctl ends after printing, and no matches, so the first entry
    // is taken over the whole journal.
    const int failed = Spawn({settings.program, "--output=export", "--no-pager", "--quiet",
                              "--cursor=" + settings.losses.CheckCursor(), "--"},
                             output, pid);
    if (failed != 0) {
        CheckFailed(ErrorText(failed).Get());
        return;
    }
    checker = pid;
    checkPipe = std::move(output);
    checkParser = JournalExportParser();
    checkAnswered = false;
    checkAnswer.clear();
    // Settle needs to know whether a reader ran while the question was asked.
    childRanDuringCheck = child > 0;
    checkDeadline = now + settings.checkTimeout;
}

// Reads the answer: the first whole entry, or the end of an output without
// one (nothing at or after the place).
void JournalReader::PollCheck(std::chrono::steady_clock::time_point now)
{
    auto first = [this](const JournalEntry& entry) {
        if (!checkAnswered) {
            checkAnswered = true;
            checkAnswer = entry.Cursor();
        }
    };
    char block[4096];
    size_t used = 0;
    bool ended = false;
    // At most CHECK_READ_BUDGET bytes are read per poll, so an answer slow to come does not hold
    // up reading.
    while (!checkAnswered && used < CHECK_READ_BUDGET) {
        const ssize_t got = read(checkPipe.Get(), block, sizeof(block));
        if (got > 0) {
            used += static_cast<size_t>(got);
            // A broken form after the first entry does no harm, since the answer is already had.
            if (!checkParser.Feed(block, static_cast<size_t>(got), first) && !checkAnswered) {
                CheckFailed("output broke the export form");
                return;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // EAGAIN means nothing yet, so a later poll waits for more. End of input (0) or another
        // error ends the output.
        ended = !(got < 0 && errno == EAGAIN);
        break;
    }
    int status = 0;
    if (checkAnswered) {
        checkPipe.Reset();
        (void)Reap(checker, true, status);
        checker = -1;
        Answered(settings.losses.Settle(checkAnswer, childRanDuringCheck));
    } else if (ended) {
        checkPipe.Reset();
        const bool reaped = Reap(checker, false, status);
        checker = -1;
        // An output without entries counts as an answer only when journalctl exited with 0,
        // meaning nothing is at or after the place.
        if (reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            Answered(settings.losses.Settle(std::string(), childRanDuringCheck));
        } else {
            CheckFailed(reaped ? ExitText(status) : "unknown status");
        }
    } else if (now >= checkDeadline) {
        CheckFailed("no answer within " + std::to_string(settings.checkTimeout.count()) + " ms");
    }
}

void JournalReader::Answered(const JournalCheckResult& result)
{
    // Any answer starts a new interval before the next gap question.
    nextGapCheck = std::chrono::steady_clock::now() + settings.gapCheckInterval;
    switch (result.outcome) {
        case JournalCheckOutcome::NOTHING_REMOVED:
            break;
        case JournalCheckOutcome::REMOVED:
            if (settings.matches.empty()) {
                JOURNAL_LOG(LOG_ERROR,
                            "Journal entries were removed before they could be read.[removed=%llu, after=%s]",
                            static_cast<unsigned long long>(result.removed), result.after.c_str());
            } else {
                JOURNAL_LOG(LOG_ERROR,
                            "Journal entries were removed before they could be read, any of them may have "
                            "matched.[removed=%llu, after=%s]",
                            static_cast<unsigned long long>(result.removed), result.after.c_str());
            }
            break;
        case JournalCheckOutcome::SEQUENCE_CHANGED:
            JOURNAL_LOG(LOG_ERROR,
                        "Journal was started anew since the cursor, entries removed before they could be read "
                        "cannot be counted.[after=%s, next=%s]",
                        result.after.c_str(), result.first.c_str());
            break;
        case JournalCheckOutcome::NO_ANSWER:
            CheckFailed("no sequence number in the answer");
            return;
    }
    // Cleared so that the next failure is logged again.
    lastCheckFailed = false;
}

// The question is dropped (its entries go uncounted); said once while the
// questions keep failing.
void JournalReader::CheckFailed(const std::string& reason)
{
    if (checker > 0) {
        int status = 0;
        checkPipe.Reset();
        (void)Reap(checker, true, status);
        checker = -1;
    }
    // Copied before GiveUp, which clears the place.
    const std::string place = settings.losses.CheckCursor();
    settings.losses.GiveUp();
    nextGapCheck = std::chrono::steady_clock::now() + settings.gapCheckInterval;
    if (!lastCheckFailed) {
        JOURNAL_LOG(LOG_ERROR, "Journal could not be checked for removed entries.[after=%s, reason=%s]",
                    place.c_str(), reason.c_str());
    }
    lastCheckFailed = true;
}

void JournalReader::Poll(const JournalExportParser::EntrySink& sink, size_t budget)
{
    const auto now = std::chrono::steady_clock::now();
    if (checker > 0) {
        PollCheck(now);
    }
    if (child <= 0) {
        if (now < nextStart || !ReadyToStart(now)) {
            return;
        }
        // Set before Start, so a start that fails also waits restartDelay.
        nextStart = now + settings.restartDelay;
        if (!Start()) {
            return;
        }
    } else if (checker <= 0 && settings.losses.Pending() && (now >= nextGapCheck || settings.losses.Full())) {
        // While the child runs, a due question is asked at most once per gapCheckInterval, or
        // sooner when the tracker is full.
        StartCheck(now);
    }
    // The pipe is left unread until the answer comes.
    if (checker > 0 && settings.losses.Full()) {
        return;  // no more numbers to keep until the answer
    }
    auto take = [this, &sink](const JournalEntry& entry) {
        std::string taken = entry.Cursor();
        // Only the first entry after a start is held against leaveOut, which is then cleared. An
        // entry without a cursor goes to the sink but moves neither the cursor nor the tracker.
        if (!leaveOut.empty()) {
            const bool started = !taken.empty() && SameJournalEntry(taken, leaveOut);
            leaveOut.clear();
            if (started) {
                return;  // the entry of the cursor it started at
            }
        }
        sink(entry);
        if (!taken.empty()) {
            settings.losses.Read(taken);
            cursor = std::move(taken);
        }
    };
    char block[READ_BLOCK];
    size_t used = 0;
    while (used < budget) {
        // budget caps the bytes read from the pipe in one poll.
        const size_t want = budget - used < sizeof(block) ? budget - used : sizeof(block);
        const ssize_t got = read(pipe.Get(), block, want);
        if (got > 0) {
            used += static_cast<size_t>(got);
            // Entries handed on before the break stay handed on, and the next child starts after
            // the last cursor.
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
