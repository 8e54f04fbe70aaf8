// What the library said about its queues, read from the host logger's
// capture: the outcome of every send, items restored from the spool or
// dropped, the spool's state, and the counters lines summed into totals.
// The library reports these only through its log, so the host program that
// needs them (zedo run, zedo agent) reads them there.
//
// Not thread-safe: one thread drains and reads.
#ifndef ZEDO_TOOLS_ZEDO_SEND_TALLY_H
#define ZEDO_TOOLS_ZEDO_SEND_TALLY_H

#include <cstdint>
#include <map>
#include <string>

#include "host_control.h"

namespace zedo {

// The outcomes of one queue's items.
struct QueueTally {
    uint64_t published = 0;
    uint64_t refused = 0;          // discarded: refused for good or not convertible
    uint64_t restored = 0;         // put back from the spool at a start
    uint64_t overflowDropped = 0;  // dropped by the overflow rule (a full queue, a full spool)
    uint64_t stopDropped = 0;      // emptied at a stop without being in the spool
    // Items that came to an end in the queue, in queue order.
    uint64_t Handled() const { return published + refused + overflowDropped; }
};

// The spool's state as the library last reported it.
struct SpoolTally {
    bool opened = false;          // "Open spool success." since the last Reset
    std::string refusal;          // the first message that refused the spool or one of its files
    bool syslogWriteFailing = false;  // the syslog file's last word was a failed write
    uint64_t writeFailures = 0;   // runs of failed writes, both files
};

class SendTally {
public:
    // Reads what the capture gained since the last call.
    void Drain(host::LogCapture& log);
    // Forgets the spool's state (before a new BaseCommInit).
    void ResetSpool() { spool = SpoolTally(); }

    QueueTally event;
    QueueTally syslog;
    SpoolTally spool;
    // The newest counters line of the library ("eventPublished" = N ...),
    // summed over every report.
    unsigned long long Total(const std::string& name) const;
    // Writes the totals line, "zedo <command>: totals: ...", to standard error.
    void PrintTotals() const;

private:
    void Note(const std::string& message);
    void AddCounters(const std::string& message);

    std::map<std::string, unsigned long long> totals;
};

}  // namespace zedo

#endif
