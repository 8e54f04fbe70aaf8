// Logs followed into the library's syslog queue: the path of zedo agent and
// zedo run --follow.
//
// Each pass reads what the logs gained and pushes their lines while the
// queue has room, starts the library on a thread of its own (and starts it
// again every retry interval while a broker cannot be reached), and saves
// each log's place up to its last safe line. A line is safe once it is in
// the spool or was handled (published, or refused for good); without a
// spool, once handled. So the saved place never passes a line that a stop or
// a crash would lose, and follows the lines as they become safe.
//
// Holding back instead of losing: while the queue holds IN_FLIGHT_BOUND
// items not yet handled, nothing more is read (the log holds the lines
// meanwhile, not the queue's overflow rule). With a spool, a line the spool
// would not take (its cap reached, or a write that failed: a full disk)
// stops the reading before it, said once; a line is tried again every retry
// interval, and reading goes on by itself once the spool takes it.
//
// The library reports only through its log, so the shipper reads the host
// logger's capture (send_tally.h) for the outcome of every send and the
// spool's state.
//
// Not thread-safe: one thread calls everything (the start attempts run on
// a thread of their own, which only calls BaseCommStart).
#ifndef ZEDO_TOOLS_ZEDO_LOG_SHIPPER_H
#define ZEDO_TOOLS_ZEDO_LOG_SHIPPER_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agent_health.h"
#include "host_control.h"
#include "followed_logs.h"
#include "journal_follow.h"
#include "library_api.h"
#include "log_follow.h"
#include "send_tally.h"

namespace zedo {

// Below the queue's capacity (2000), so that neither the lines pushed nor
// the retry of a failed send makes the queue drop its oldest.
constexpr uint64_t IN_FLIGHT_BOUND = 1500;
// The most files of a log set read in one pass (each one batch), so that
// a pass ends, saves and answers in bounded time.
constexpr int SET_FILES_PER_PASS = 64;
// Items in flight and no outcome for this long: the broker is taken as
// unreachable (a send waits at most its message timeout and a grace).
constexpr std::chrono::seconds BROKER_SILENCE_LIMIT{15};
// How long a problem (a broker away, an item dropped) keeps the health
// report degraded.
constexpr std::chrono::seconds HEALTH_WINDOW{60};
// Both are shortened by the host's speed factor (zedo --speed, for tests),
// like the library's own timers.

struct ShipperSettings {
    bool spool = false;        // the library keeps its queues in spoolDir
    std::string spoolDir;
    uint64_t spoolMaxBytes = 0;
    long long retrySeconds = 5;
    bool progress = false;     // a progress line each second on standard error
    std::string brokerAddress; // where the library publishes, as said at the start
};

// Keeps the text of the lines shipped out of the host's log at its default
// level (the library's per-item outcome lines carry it): a log the agent
// follows must never feed on the agent's own log. -v shows them.
void QuietShippedText();

class Shipper {
public:
    Shipper(const Interface& api, ShipperSettings settings);
    ~Shipper();
    Shipper(const Shipper&) = delete;
    Shipper& operator=(const Shipper&) = delete;

    // BaseCommInit; with a spool, false (and the library's reason) unless
    // it opened with both its files.
    bool Init(std::string& error);
    // Follows a log (statePath empty: no place kept); false with a reason.
    // With awaitMissing a log missing now is followed from its beginning
    // once it appears (*awaiting tells).
    bool AddLog(const std::string& operand, const std::string& statePath, std::string& error,
                bool awaitMissing = false, bool* awaiting = nullptr);
    // Stops following a log, its place saved up to its last safe line.
    void RemoveLog(const std::string& operand);
    std::vector<std::string> Operands() const;
    // Follows many logs by paths and patterns besides the others (one set
    // at most: a new one takes the place of the old, which is saved first).
    void SetLogSet(std::unique_ptr<FollowedLogs> set);
    FollowedLogs* LogSetFollowed() { return logSet.get(); }
    const FollowedLogs* LogSetFollowed() const { return logSet.get(); }
    // Follows the system journal besides the logs (one at most: a new one
    // takes the place of the old, which is saved first).
    void SetJournal(std::unique_ptr<FollowedJournal> journal);
    // Stops following the journal, its cursor saved up to its last safe line.
    void RemoveJournal();
    const FollowedJournal* Journal() const { return journal.get(); }
    // Starts the library on a thread of its own.
    void Start();
    bool Started() const { return started; }

    // One pass: outcomes read, start attempts, lines read and pushed where
    // there is room, places saved.
    void Pass();
    // More lines are waiting and may be pushed now: pass again at once.
    bool HasMore() const { return more; }

    // Stops the library and starts it again (the settings changed): what
    // the spool holds comes back, and the lines that were only in memory
    // are read again from their logs. False (and why) when the spool does
    // not open again.
    bool Restart(const std::string& brokerAddress, std::string& error);
    // Saves every place and stops the library; prints the totals.
    void Stop();

    HealthReport Report() const;
    uint64_t Pushed() const { return pushed; }
    const SendTally& Tally() const { return tally; }

private:
    class PushSink;
    class Starter;
    struct Log {
        std::unique_ptr<FollowedLog> follow;
    };
    struct Pending {
        uint64_t position;  // in the syslog queue's order since the last init
        uint64_t mark;      // the push's number (the logs' marks)
        uint64_t bytes;     // in the spool (0: in memory only)
    };

    bool InitLibrary(std::string& error);
    void Drain();
    void Settle();
    uint64_t Handled() const { return tally.syslog.Handled() - handledBase; }
    uint64_t InFlight() const;
    uint64_t SafeMark() const;
    bool MayPush(size_t length);
    void Push(const char* text, size_t length);
    void NoteHoldBack();
    void SaveAll(bool force);
    void ReportProgress();
    void TrackBroker();
    uint64_t JournalRemoved() const;

    const Interface& api;
    ShipperSettings settings;
    host::LogCapture capture;
    SendTally tally;
    std::unique_ptr<Starter> starter;
    bool started = false;
    std::vector<Log> logs;
    std::unique_ptr<FollowedLogs> logSet;
    std::unique_ptr<FollowedJournal> journal;
    size_t nextLog = 0;
    std::string line;  // the line being pushed, its room kept

    // Since the last BaseCommInit: the queue holds restored items first,
    // then every line pushed, in this order.
    uint64_t handledBase = 0;
    uint64_t restored = 0;
    uint64_t restoredBytes = 0;  // the syslog spool file's size at the init, until they are handled
    uint64_t queued = 0;         // lines pushed into the queue
    std::deque<Pending> inSpool; // pushed, in the spool, not yet handled (for the cap)
    uint64_t spoolBytes = 0;
    std::deque<Pending> unsafe;  // pushed, only in memory, not yet handled

    uint64_t pushed = 0;         // every line pushed (the marks)
    uint64_t refusedAtPush = 0;
    bool more = false;
    enum class Hold { NONE, SPOOL_FULL, SPOOL_FAILING } hold = Hold::NONE;
    bool spoolFull = false;  // a line was held back for the spool's cap
    // The line just pushed is the first the spool did not take: the batch
    // ends with it, so that the place before it is known.
    bool cutBatch = false;
    uint64_t cutLineBytes = 0;
    std::chrono::steady_clock::time_point nextProbe{};

    std::chrono::steady_clock::time_point startedAt;
    std::chrono::steady_clock::time_point lastProgress;
    std::chrono::steady_clock::time_point brokerDownSince{};
    bool brokerUp = false;
    uint64_t lastHandled = 0;
    uint64_t droppedSeen = 0;
    std::chrono::steady_clock::time_point lastDrop{};
    uint64_t journalRemovedBefore = 0;  // counted by journals followed earlier
    uint64_t journalRemovedSeen = 0;
    std::chrono::steady_clock::time_point lastJournalRemoval{};
    size_t reported = static_cast<size_t>(-1);
    std::chrono::steady_clock::time_point nextProgress{};
};

}  // namespace zedo

#endif
