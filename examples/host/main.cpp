// An example host: it links libzedodozovud.so, defines the host services
// itself (services.cpp, file_kafka_client.cpp), pushes events and syslog
// lines from files, and waits until each has reached the topic file. With
// --follow it also follows a log file with the library's log follower (from
// the utilities archive, libzedodozovud-utils.a) and pushes each new line as
// a syslog line, across truncation and rotation, until it has pushed
// --lines of them.
//
//   example_host [--timeout SECONDS] [--quiet] [--follow LOG --lines N]
//                TOPIC_FILE [EVENTS_FILE [SYSLOG_FILE]]
//
// EVENTS_FILE holds one event (JSON) per line, SYSLOG_FILE one syslog line
// per line; "-" or an empty name skips one. LOG is followed from its end as
// it stands at the start ("example_host: following LOG" on standard error
// says from when). Exit 0 when every pushed item is in TOPIC_FILE in time,
// 1 when not, 2 on a usage or I/O error.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <zedodozovud/utils/file/log_watcher.h>
#include <zedodozovud/zedodozovud.h>

#include "example_host.h"

namespace {

// Pushes every non-empty line of path; returns how many were queued, or -1
// when the file cannot be read.
template <typename Push>
long PushLines(const std::string& path, Push push)
{
    if (path.empty() || path == "-") {
        return 0;
    }
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "example_host: cannot read %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    long queued = 0;
    unsigned int lineNumber = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNumber;
        if (!line.empty() && push(lineNumber, line)) {
            ++queued;
        }
    }
    return queued;
}

long CountLines(const std::string& path)
{
    std::ifstream in(path);
    long lines = 0;
    for (std::string line; std::getline(in, line);) {
        ++lines;
    }
    return lines;
}

// Pushes the lines appended to path as syslog lines until `wanted` were
// queued or the deadline passed; returns how many were queued.
long FollowLog(const std::string& path, long wanted, std::chrono::steady_clock::time_point deadline)
{
    LogWatcher follower;
    follower.SetPath(path);
    fprintf(stderr, "example_host: following %s\n", path.c_str());
    long queued = 0;
    std::vector<std::string> lines;
    while (queued < wanted && std::chrono::steady_clock::now() < deadline) {
        lines.clear();
        follower.ReadNewLines(lines);
        for (const std::string& line : lines) {
            if (!line.empty() && PushSyslogToSendQueue(line)) {
                ++queued;
            }
        }
        if (!follower.HasMoreLines()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return queued;
}

int Usage()
{
    fprintf(stderr,
            "usage: example_host [--timeout SECONDS] [--quiet] [--follow LOG --lines N] "
            "TOPIC_FILE [EVENTS_FILE [SYSLOG_FILE]]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    int timeoutSeconds = 60;
    std::string followed;
    long followLines = 0;
    int arg = 1;
    for (; arg < argc && argv[arg][0] == '-' && argv[arg][1] == '-'; ++arg) {
        if (strcmp(argv[arg], "--timeout") == 0 && arg + 1 < argc) {
            timeoutSeconds = atoi(argv[++arg]);
        } else if (strcmp(argv[arg], "--follow") == 0 && arg + 1 < argc) {
            followed = argv[++arg];
        } else if (strcmp(argv[arg], "--lines") == 0 && arg + 1 < argc) {
            followLines = atol(argv[++arg]);
        } else if (strcmp(argv[arg], "--quiet") == 0) {
            example::SetLogLevel(2);
        } else {
            return Usage();
        }
    }
    if (arg >= argc || argc - arg > 3 || followed.empty() != (followLines <= 0)) {
        return Usage();
    }
    const std::string topicFile = argv[arg];
    const std::string eventsFile = argc - arg > 1 ? argv[arg + 1] : "";
    const std::string syslogFile = argc - arg > 2 ? argv[arg + 2] : "";

    FILE* truncate = fopen(topicFile.c_str(), "we");
    if (truncate == nullptr) {
        fprintf(stderr, "example_host: cannot write %s: %s\n", topicFile.c_str(), strerror(errno));
        return 2;
    }
    fclose(truncate);
    example::SetTopicFile(topicFile);

    if (!BaseCommInit()) {
        return 2;
    }
    // Pushed before the start, the items wait in the queues.
    long events = PushLines(eventsFile, PushEventToSendQueue);
    long lines = PushLines(syslogFile, [](unsigned int, const std::string& line) { return PushSyslogToSendQueue(line); });
    if (events < 0 || lines < 0) {
        return 2;
    }
    if (!BaseCommStart()) {
        BaseCommStop();
        return 2;
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    long followedLines = followed.empty() ? 0 : FollowLog(followed, followLines, deadline);
    const long expected = events + lines + followedLines;
    long published = CountLines(topicFile);
    while (published < expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        published = CountLines(topicFile);
    }
    BaseCommStop();
    fprintf(stderr, "example_host: %ld of %ld items published\n", published, expected);
    return published >= expected ? 0 : 1;
}
