// How the agent is doing, told without a network port: the report the agent
// fills in, its two forms (one JSON line for programs, a few aligned lines
// for a person), the server that answers it on a Unix socket, and the client
// side that `zedo health` uses to ask.
//
// The server answers every connection with the last published report as one
// JSON line and closes it; the asker sends nothing. Only root, the agent's
// own effective user and members of the socket file's group get an answer.
// The server never blocks its caller: it serves on a thread of its own, and
// Publish only copies the report under a mutex.
#ifndef ZEDO_TOOLS_ZEDO_AGENT_HEALTH_H
#define ZEDO_TOOLS_ZEDO_AGENT_HEALTH_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "utils/safeio/posix_io.h"

namespace zedo {

constexpr char DEFAULT_STATUS_SOCKET[] = "/run/zedo/status.sock";
// The agent setting that names the socket.
constexpr char STATUS_SOCKET_SETTING[] = "statussocket";
constexpr mode_t STATUS_SOCKET_MODE = 0660;
// Mode of the socket's directory when the server makes it.
constexpr mode_t STATUS_DIRECTORY_MODE = 0750;
// How long the server waits for a reader that takes none of its answer, and
// for one that takes the whole of it: then the reader loses its answer.
constexpr int HEALTH_WRITE_TIMEOUT_MS = 100;
constexpr int HEALTH_WRITE_TOTAL_MS = 1000;
// How long `zedo health` waits for the whole answer.
constexpr int HEALTH_ASK_TIMEOUT_MS = 5000;
// The longest answer an asker reads.
constexpr size_t HEALTH_ANSWER_MAX_BYTES = 1 << 20;
// The problem answered until the agent publishes its first report.
constexpr char HEALTH_NOT_YET_REPORTED[] = "starting: no report yet";

struct HealthQueue {
    uint64_t queued = 0, published = 0, dropped = 0, spooledBytes = 0;
};

struct HealthSource {
    std::string path;
    uint64_t offset = 0, size = 0, lag = 0;
    bool readable = true;
    uint64_t lost = 0;  // entries gone before they could be read (the journal's removed entries)
};

struct HealthReport {
    std::string brokerAddress;  // "HOST:PORT" as the agent publishes to
    bool brokerUp = false;
    HealthQueue event, syslog;
    std::vector<HealthSource> sources;
    std::vector<std::string> problems;  // empty: state "ok"; otherwise "degraded", one short reason each
    long long uptimeSeconds = 0;
    // Where authentication events come from: the file followed for them,
    // "journal", "off" or "none" (empty: not said).
    std::string auth;
};

// One JSON object on one line (no line feed):
//   {"state":"ok"|"degraded","broker":{"address","up"},
//    "queues":{"event":{...},"syslog":{...}} each {"queued","published","dropped","spooledBytes"},
//    "sources":[{"path","offset","size","lag","readable","lost"}],"problems":[...],"uptimeSeconds":N}
std::string HealthJson(const HealthReport& report);
// A few aligned lines for a person, each ending with a line feed; control
// characters in paths, the address and problems are escaped.
std::string HealthText(const HealthReport& report);
// Reads what HealthJson writes. False when text is not one JSON object with
// every member above of its type, or when "state" disagrees with "problems";
// members it does not know are ignored, and "readable" (true) and "lost" (0)
// may be missing.
bool ParseHealthJson(const std::string& text, HealthReport& report);

// The supplementary groups of the "Groups:" line of a /proc/<pid>/status
// text. False when the text has no such line or it holds anything but
// group ids.
bool ParseStatusGroups(const std::string& statusText, std::vector<gid_t>& groups);

// Asks the agent at path: connects, reads the answer to its end, all within
// timeoutMs. True with the answer as received; false with a reason in error
// (no socket, refused, timed out, closed without an answer, too long).
bool AskHealth(const std::string& path, int timeoutMs, std::string& answer, std::string& error);

class HealthServer {
public:
    HealthServer();
    ~HealthServer();  // closes and removes the socket it made
    HealthServer(const HealthServer&) = delete;
    HealthServer& operator=(const HealthServer&) = delete;

    // Listens on path: a missing last directory component is made 0750; an
    // existing socket file left by a dead agent is replaced, but a live one
    // (connect succeeds) or a non-socket file is an error; the socket is
    // mode 0660 (never wider), close-on-exec. Serves on a thread of its own.
    // False with a reason in error.
    bool Open(const std::string& path, std::string& error);
    // The report answered to every asker from now on. Until the first call
    // the answer is degraded with HEALTH_NOT_YET_REPORTED. Any thread.
    void Publish(const HealthReport& report);
    // Stops serving, closes the socket and removes its file when it is still
    // the one Open made. Idempotent.
    void Close();
    const std::string& Path() const;
    // Connections refused so far (peers not allowed to ask).
    uint64_t Refused() const { return refused.load(std::memory_order_relaxed); }

private:
    void Serve();
    void Answer(int connection);
    bool MayAsk(int connection, uid_t uid, gid_t gid, pid_t pid);
    gid_t SocketGroup() const;
    void NoteRefusal(uid_t uid, pid_t pid);
    bool Listen(std::string& error);
    void RemoveSocketFile();

    std::string path;
    dev_t socketDevice = 0;
    ino_t socketInode = 0;
    gid_t socketGroup = 0;
    UniqueFd listener;
    UniqueFd wake;  // eventfd: Close wakes the serving thread
    std::thread thread;

    std::mutex mutex;
    HealthReport report;   // under mutex
    uint64_t version = 0;  // under mutex: one more at every Publish

    // The serving thread's own.
    std::string answer;
    uint64_t answerVersion = UINT64_MAX;
    std::set<uid_t> refusedUids;
    bool refusalsCapped = false;
    std::atomic<uint64_t> refused{0};
};

}  // namespace zedo

#endif
