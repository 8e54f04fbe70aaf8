// zedo tail: follows a log file with the log watcher, across truncation and
// rotation, printing each new line until SIGINT or SIGTERM.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "frame.h"
#include "utils/file/log_watcher.h"

namespace {

// Writes a batch of lines with one write: every line is out before the
// follower waits again. out keeps its room from batch to batch.
bool PrintLines(const std::vector<std::string>& lines, std::string& out)
{
    if (lines.empty()) {
        return true;
    }
    out.clear();
    for (const std::string& line : lines) {
        out.append(line).push_back('\n');
    }
    return fwrite(out.data(), 1, out.size(), stdout) == out.size() && fflush(stdout) == 0;
}

int TailMain(int argc, char** argv)
{
    std::string intervalText = "500";
    zedo::ArgParser parser("zedo tail [--interval MS] FILE",
                           "Follows FILE from its end with the log watcher and prints each new line as it "
                           "arrives, across truncation and rotation (FILE.1 and FILE.1.gz included). A last "
                           "line is printed once its line feed is written; a line longer than 4095 bytes comes "
                           "out in pieces of 4095 bytes. Runs until SIGINT or SIGTERM. A FILE that cannot be read "
                           "now (missing, unreadable, a directory) is an error (exit 2).");
    parser.Value("--interval", &intervalText, "MS", "polling interval in milliseconds (default 500)");
    std::vector<std::string> files;
    int rc = parser.Parse(argc, argv, &files);
    if (rc >= 0) {
        return rc;
    }
    long long interval = 0;
    if (!zedo::ParseInteger(intervalText, 1, 3600000, interval)) {
        return parser.UsageError("invalid --interval: " + intervalText);
    }
    if (files.size() != 1) {
        return parser.UsageError("give exactly one FILE");
    }
    if (zedo::IsStandardInput(files[0])) {
        return parser.UsageError("standard input cannot be followed across rotation: give a FILE");
    }
    // A file that cannot be opened now (missing, unreadable, a directory)
    // would only be polled in vain.
    std::string readable;
    if (!zedo::ReadablePath(files[0], readable)) {
        return zedo::ReportPath(zedo::EXIT_USAGE, files[0], errno);
    }

    sigset_t signals = zedo::BlockStopSignals();

    LogWatcher watcher;
    watcher.SetPath(files[0]);
    struct timespec pause = {static_cast<time_t>(interval / 1000), static_cast<long>(interval % 1000) * 1000000};
    struct timespec noPause = {0, 0};
    std::vector<std::string> lines;
    std::string out;
    for (;;) {
        lines.clear();
        (void)watcher.ReadNewLines(lines);
        if (!PrintLines(lines, out)) {
            return zedo::EXIT_USAGE;  // standard output is gone
        }
        // More already waiting: take it at once, only looking for a stop signal.
        int got = sigtimedwait(&signals, nullptr, watcher.HasMoreLines() ? &noPause : &pause);
        if (got == SIGINT || got == SIGTERM) {
            return zedo::EXIT_OK;
        }
    }
}

}  // namespace

static zedo::Registrar registrar{"tail", "follow a log file across rotation until interrupted", TailMain,
                                 zedo::FOLLOW_COMMAND};
