// zedo tail: follows a log file with the log watcher, across truncation and
// rotation, printing each new line until SIGINT or SIGTERM. With --state it
// keeps its place in a state file across stops.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "frame.h"
#include "followed_logs.h"
#include "log_follow.h"
#include "log_shipper.h"
#include "loop_wake.h"
#include "utils/safeio/posix_io.h"

namespace {

// The pipe size asked for on standard output (the system's default limit
// for unprivileged users).
constexpr int OUTPUT_PIPE_SIZE = 1 << 20;

// Writes a batch of lines to standard output. Runs of whole lines go out
// as the log holds them, straight from the follower's block; single lines
// (pieces of long lines, a last line without its line feed) are collected,
// each with a line feed, in one buffer that keeps its room from batch to
// batch. No allocation and no copy per line. Once a write fails, nothing
// more is taken.
// With several files every line is collected after its file's path, one by
// one.
class OutputSink : public LineSink {
public:
    bool Full(size_t) const override { return error != 0; }
    void Add(const char* text, size_t length) override
    {
        if (logs != nullptr) {
            out.append(logs->LastPath());
            out.append(": ");
        }
        out.append(text, length);
        out.push_back('\n');
        ++taken;
    }
    void Room(size_t& lines, size_t& bytes) const override
    {
        lines = error != 0 || logs != nullptr ? 0 : SIZE_MAX;
        bytes = SIZE_MAX;
    }
    // Each line comes after the path of the file logs is reading and ": ".
    void PrefixWithPath(const zedo::FollowedLogs* set) { logs = set; }
    void AddRun(const char* text, size_t length, size_t lines) override
    {
        if (Flush()) {
            Write(text, length);
            taken += lines;
        }
    }
    // Lines taken so far: each is out once Flush succeeded.
    uint64_t Taken() const { return taken; }
    // Every line taken is out before the follower waits again. False (and
    // errno set) once a write failed.
    bool Flush()
    {
        if (!out.empty()) {
            Write(out.data(), out.size());
            out.clear();
        }
        errno = error;
        return error == 0;
    }

private:
    void Write(const char* text, size_t length)
    {
        if (error == 0 && !WriteAll(STDOUT_FILENO, text, length)) {
            error = errno != 0 ? errno : EIO;
        }
    }

    std::string out;
    const zedo::FollowedLogs* logs = nullptr;
    int error = 0;
    uint64_t taken = 0;
};

// A pipe of the default 64 KiB on standard output takes a burst of lines in
// many small pieces, each a switch to the reader and back: a wider one
// (where the system allows it; nothing changes where it does not) takes a
// batch in a few writes. Files and terminals are left as they are.
void WidenOutputPipe()
{
    int current = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
    if (current > 0 && current < OUTPUT_PIPE_SIZE) {
        (void)fcntl(STDOUT_FILENO, F_SETPIPE_SZ, OUTPUT_PIPE_SIZE);
    }
}

struct TailOptions {
    struct timespec pause;
    std::string statePath;
    size_t maxOpenFiles;
};

int TailOne(const std::string& file, const TailOptions& options, sigset_t& signals)
{
    zedo::FollowedLog log(file, options.statePath);
    std::string error;
    if (!log.Open(0, error)) {
        return zedo::Report(zedo::EXIT_USAGE, "%s", error.c_str());
    }
    zedo::FileWake wake;
    (void)wake.Start(log.Path());  // without inotify the interval alone paces
    const struct timespec noPause = {0, 0};
    WidenOutputPipe();
    OutputSink output;
    for (;;) {
        wake.BeginPass();
        (void)log.Read(output);
        if (!output.Flush()) {
            return zedo::OutputFailed();  // standard output is gone
        }
        // Only what is written and flushed counts as handed on.
        log.Reached(output.Taken());
        (void)log.SaveUpTo(output.Taken(), false);
        // More already waiting: take it at once, only looking for a stop signal.
        int got = sigtimedwait(&signals, nullptr, log.HasMore() ? &noPause : &options.pause);
        if (got == SIGINT || got == SIGTERM) {
            (void)log.SaveUpTo(output.Taken(), true);
            return zedo::EXIT_OK;
        }
    }
}

// Several files: one set, one state file, each line after its file's path.
int TailMany(const std::vector<std::string>& files, const TailOptions& options, sigset_t& signals)
{
    std::vector<std::string> paths;
    for (const std::string& file : files) {
        std::string path;
        std::string readable;
        // A missing file is checked once the places are loaded: a saved
        // place may wait for it.
        if (!zedo::ResolveFollowedPath(file, path) ||
            (!zedo::ReadablePath(file, readable) && (errno != ENOENT || options.statePath.empty()))) {
            return zedo::Report(zedo::EXIT_USAGE, "%s: %s", file.c_str(),
                                errno == EINVAL ? "not a regular file" : strerror(errno));
        }
        paths.push_back(path);
    }
    LogSetLimits limits;
    limits.maxOpenFiles = options.maxOpenFiles;
    zedo::FollowedLogs logs(paths, options.statePath, limits);
    std::string error;
    if (!logs.Open(0, error, {}, false)) {
        return zedo::Report(zedo::EXIT_USAGE, "%s", error.c_str());
    }
    zedo::LoopWaker waker;
    (void)logs.Watch(&zedo::WakeLoop, &waker);
    const struct timespec noPause = {0, 0};
    WidenOutputPipe();
    OutputSink output;
    output.PrefixWithPath(&logs);
    for (;;) {
        waker.BeginPass();
        for (int n = 0; n < zedo::SET_FILES_PER_PASS && logs.ReadNext(output); ++n) {
            if (!output.Flush()) {
                return zedo::OutputFailed();
            }
            logs.Reached(output.Taken());
        }
        (void)logs.SaveUpTo(output.Taken(), false);
        int got = sigtimedwait(&signals, nullptr, logs.HasMore() ? &noPause : &options.pause);
        if (got == SIGINT || got == SIGTERM) {
            (void)logs.SaveUpTo(output.Taken(), true);
            return zedo::EXIT_OK;
        }
    }
}

int TailMain(int argc, char** argv)
{
    std::string intervalText = "500";
    std::string statePath;
    std::string maxOpenText = std::to_string(LOG_SET_MAX_OPEN_FILES);
    zedo::ArgParser parser("zedo tail [--interval MS] [--state FILE] [--max-open-files N] FILE...",
                           "Follows each FILE from its end with the log watcher and prints each new line as it "
                           "arrives, across truncation and rotation (rotated copies FILE.1, FILE.2.gz, ... and "
                           "FILE-YYYYMMDD[.gz] included). With more than one FILE, each line comes after its "
                           "file's path and \": \". A line comes out as soon as it is written (the files are "
                           "watched with inotify; the interval is the fallback). A last line is printed once its "
                           "line feed is written; "
                           "a line longer than 4095 bytes comes out in pieces of 4095 bytes. Runs until SIGINT or SIGTERM. A FILE that cannot be read "
                           "now (missing, unreadable, a directory) is an error (exit 2), unless a saved place "
                           "for it waits for it.\n\n"
                           "With --state, the place reached is kept in the state file given: it is saved after "
                           "each batch of lines is written and flushed (with one FILE at most ten times a "
                           "second, with several once a second, never while nothing moves) and at SIGINT or "
                           "SIGTERM, and the next run resumes from it, so every "
                           "line comes out at least once across stops (after a kill -9, the lines printed after "
                           "the last save come again). A state file that cannot be used is moved aside to "
                           "FILE.corrupt and the run starts at the end of the logs.\n\n"
                           "With several FILEs, at most --max-open-files of them are open at once (each holds "
                           "one descriptor, two while a rotated copy is read); with more to read, they take "
                           "turns, each keeping its place.");
    parser.Value("--interval", &intervalText, "MS", "polling interval in milliseconds (default 500)");
    parser.Value("--state", &statePath, "FILE", "keep the place in this state file across stops");
    parser.Value("--max-open-files", &maxOpenText, "N",
                 "with several FILEs, the most open at once (default " + maxOpenText + ")");
    std::vector<std::string> files;
    int rc = parser.Parse(argc, argv, &files);
    if (rc >= 0) {
        return rc;
    }
    long long interval = 0;
    if (!zedo::ParseInteger(intervalText, 1, 3600000, interval)) {
        return parser.UsageError("invalid --interval: " + intervalText);
    }
    long long maxOpen = 0;
    if (!zedo::ParseInteger(maxOpenText, 1, 1000000, maxOpen)) {
        return parser.UsageError("invalid --max-open-files: " + maxOpenText);
    }
    if (files.empty()) {
        return parser.UsageError("give a FILE");
    }
    for (const std::string& file : files) {
        if (zedo::IsStandardInput(file)) {
            return parser.UsageError("standard input cannot be followed across rotation: give a FILE");
        }
    }
    if (zedo::IsStandardInput(statePath)) {
        return parser.UsageError("--state needs a FILE");
    }

    sigset_t signals = zedo::BlockStopSignals();
    sigaddset(&signals, zedo::WAKE_SIGNAL);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    TailOptions options{{static_cast<time_t>(interval / 1000), static_cast<long>(interval % 1000) * 1000000},
                        statePath, static_cast<size_t>(maxOpen)};
    return files.size() == 1 ? TailOne(files[0], options, signals) : TailMany(files, options, signals);
}

}  // namespace

static zedo::Registrar registrar{"tail", "follow a log file across rotation until interrupted", TailMain,
                                 zedo::FOLLOW_COMMAND};
