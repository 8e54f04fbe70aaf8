/*
 * Turns the library's log messages into queue and spool tallies: Drain takes every record the
 * capture gained, Note matches each against fixed prefixes and bumps the event or syslog
 * QueueTally, updates SpoolTally, or hands a counters line to AddCounters, which sums its
 * name=value pairs. Total and PrintTotals read those sums. A message concerns the syslog queue
 * only when it carries "[queue=syslog"; any other counts for the event queue.
 */
#include "send_tally.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame.h"

namespace zedo {
namespace {

constexpr char COUNTERS_PREFIX[] = "Send counters changed since the last report.[";

bool StartsWith(const std::string& text, const char* prefix)
{
    // compare with a length past the text's end compares only what is there, so a shorter text
    // returns false instead of throwing.
    return text.compare(0, strlen(prefix), prefix) == 0;
}

bool EndsWith(const std::string& text, const char* suffix)
{
    size_t n = strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The number after "name=" in a log message, 0 when it is not there.
unsigned long long FieldValue(const std::string& message, const char* name)
{
    std::string key = std::string(name) + "=";
    size_t at = message.find(key);
    // strtoull reads digits up to the first non-digit: in "[queue=event, dropped=12]" the name
    // dropped gives 12. Only the first occurrence of name= is read.
    return at == std::string::npos ? 0 : strtoull(message.c_str() + at + key.size(), nullptr, 10);
}

bool NamesSyslogQueue(const std::string& message)
{
    return message.find("[queue=syslog") != std::string::npos;
}

}  // namespace

void SendTally::Drain(host::LogCapture& log)
{
    for (const host::LogRecord& r : log.Take()) {
        Note(r.message);
    }
}

void SendTally::Note(const std::string& m)
{
    if (StartsWith(m, "The result of sending the syslog [")) {
        // A syslog result is refused only when it ends in [false]; any other ending counts as
        // published.
        ++(EndsWith(m, "[false]") ? syslog.refused : syslog.published);
    } else if (StartsWith(m, "The result of sending the message is [true]")) {
        ++event.published;
    } else if (m == "Send event fails, discard the event.") {
        ++event.refused;
    } else if (StartsWith(m, "Send queue is restored from the spool.[")) {
        (NamesSyslogQueue(m) ? syslog : event).restored += FieldValue(m, "restored");
    } else if (StartsWith(m, "Send queue is full, drop the oldest items.[")) {
        (NamesSyslogQueue(m) ? syslog : event).overflowDropped += FieldValue(m, "dropped");
    } else if (StartsWith(m, "Send queue is emptied at stop, drop its items.[")) {
        (NamesSyslogQueue(m) ? syslog : event).stopDropped += FieldValue(m, "dropped");
    } else if (StartsWith(m, "Write spool failed, items are kept in memory only.[")) {
        ++spool.writeFailures;
        // The syslog flag stays set until a works-again message names the syslog queue;
        // event-queue messages change only writeFailures.
        spool.syslogWriteFailing = spool.syslogWriteFailing || NamesSyslogQueue(m);
    } else if (StartsWith(m, "Write spool works again.[")) {
        spool.syslogWriteFailing = spool.syslogWriteFailing && !NamesSyslogQueue(m);
    } else if (StartsWith(m, "Open spool success.[")) {
        spool.opened = true;
    } else if (StartsWith(m, "Spool directory is refused, run without a spool.[") ||
               StartsWith(m, "Open spool file failed, the queue runs without a spool.[") ||
               StartsWith(m, "Move spool file aside failed, the queue runs without a spool.[") ||
               StartsWith(m, "Convert spool file failed, the queue runs without a spool.[") ||
               StartsWith(m, "Renumber spool failed, the queue runs without a spool.[") ||
               StartsWith(m, "Rewrite spool segment failed, the queue runs without a spool.[") ||
               m == "Start spool sync thread failed.") {
        // Only the first refusal is kept.
        if (spool.refusal.empty()) {
            spool.refusal = m;
        }
    } else if (StartsWith(m, COUNTERS_PREFIX)) {
        AddCounters(m);
    }
}

void SendTally::AddCounters(const std::string& m)
{
    // Starts right after the prefix's '['; sizeof counts the terminating NUL, hence the -1.
    size_t at = sizeof(COUNTERS_PREFIX) - 1;
    while (at < m.size()) {
        size_t equals = m.find('=', at);
        if (equals == std::string::npos) {
            break;
        }
        // Example: "...[eventPublished=3, syslogRetries=1]" adds 3 to eventPublished and 1 to
        // syslogRetries; strtoull stops at the closing bracket. A later line adds to a name, not
        // replaces it.
        totals[m.substr(at, equals - at)] += strtoull(m.c_str() + equals + 1, nullptr, 10);
        size_t next = m.find(", ", equals);
        // Pairs are split by ", "; without one the line is finished.
        at = next == std::string::npos ? m.size() : next + 2;
    }
}

unsigned long long SendTally::Total(const std::string& name) const
{
    auto found = totals.find(name);
    // A name never reported reads as 0.
    return found == totals.end() ? 0 : found->second;
}

void SendTally::PrintTotals() const
{
    fprintf(stderr,
            "zedo %s: totals: event published=%llu retries=%llu undeliverable=%llu adapter-refused=%llu "
            "repeats=%llu overflow=%llu spooled=%llu restored=%llu corrupt-skipped=%llu; syslog published=%llu "
            "retries=%llu undeliverable=%llu overflow=%llu spooled=%llu restored=%llu corrupt-skipped=%llu\n",
            CommandName().c_str(), Total("eventPublished"), Total("eventRetries"), Total("eventUndeliverable"),
            Total("eventAdapterRefused"), Total("eventRepeatDropped"), Total("eventOverflowDropped"),
            Total("eventSpooled"), Total("eventRestored"), Total("eventCorruptSkipped"), Total("syslogPublished"),
            Total("syslogRetries"), Total("syslogUndeliverable"), Total("syslogOverflowDropped"),
            Total("syslogSpooled"), Total("syslogRestored"), Total("syslogCorruptSkipped"));
}

}  // namespace zedo
