/*
 * Moves lines from followed log files, a log set and the journal into the library's syslog queue,
 * and decides how far each source's saved place may advance. Each Pass drains the library's
 * messages into tally, polls the background start, reads every source through a PushSink that asks
 * MayPush before each line and hands it to Push, then saves places and updates the broker and
 * health state. Push numbers each line with the mark pushed and its place in the queue (restored +
 * queued); lines written to the spool go to inSpool, the rest to unsafe, and Settle drops entries
 * once Handled() reaches their place. SafeMark, the last mark before the first unsafe line, is the
 * limit every source saves up to. Init must come before Start, and Stop or Restart ends the start
 * attempt before baseCommStop is called.
 */
#include "log_shipper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "common/basecomm/common/spool_record.h"
#include "frame.h"

namespace zedo {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes of a queue's spool segments ("QUEUE.NUMBER.seg").
uint64_t SpoolBytes(const std::string& dir, const std::string& queue)
{
    // A directory that cannot be listed counts as 0 bytes. Only regular files, with links not
    // followed, whose names begin with the queue name and a dot and end in .seg are summed: for
    // queue syslog, syslog.3.seg counts and event.3.seg does not.
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) {
        return 0;
    }
    uint64_t total = 0;
    const std::string lead = queue + ".";
    for (struct dirent* entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
        const std::string name = entry->d_name;
        struct stat st;
        if (name.compare(0, lead.size(), lead) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".seg") == 0 &&
            fstatat(dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            total += static_cast<uint64_t>(st.st_size);
        }
    }
    closedir(listing);
    return total;
}

}  // namespace

void QuietShippedText()
{
    host::SetQuietFormats({"The result of sending the syslog [", "The result of sending the message is [true].[message="});
}

// BaseCommStart on a thread of its own, so that the logs are followed (and
// pushed into the queue and the spool) while a start waits for a broker; a
// failed start is tried again every retry seconds, and each failure and
// the final success are said on standard error.
class Shipper::Starter {
public:
    Starter(bool (*startCall)(), long long retrySeconds) : start(startCall), retry(retrySeconds) {}

    void Begin()
    {
        ++attempts;
        // std::launch::async runs start on a thread of its own; the future is kept so that Poll
        // can look at it without blocking.
        attempt = std::async(std::launch::async, start);
    }
    // True once a start succeeded; begins the next attempt when it is due.
    bool Poll()
    {
        if (started) {
            return true;
        }
        if (attempt.valid()) {
            // A zero wait only looks: an attempt still under way returns false at once.
            if (attempt.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                return false;
            }
            // get() leaves the future invalid, so the next Poll goes on to the retry timer instead
            // of reading the same attempt twice.
            Settle(attempt.get());
            return started;
        }
        // After a success Poll returns at the top and never gets here; after a failure Settle has
        // set nextAttempt.
        if (Clock::now() >= nextAttempt) {
            Begin();
        }
        return false;
    }
    // Waits for an attempt under way, before the library is stopped.
    void Finish()
    {
        // get() blocks until the attempt ends, so baseCommStop is not called while BaseCommStart
        // still runs on the other thread.
        if (attempt.valid()) {
            Settle(attempt.get());
        }
    }

private:
    void Settle(bool result)
    {
        started = result;
        const char* name = CommandName().c_str();
        if (started) {
            if (attempts > 1) {
                fprintf(stderr, "zedo %s: BaseCommStart succeeded at attempt %d\n", name, attempts);
            }
            return;
        }
        // The first failure also says the retry interval; later failures give the attempt number.
        if (attempts == 1) {
            fprintf(stderr, "zedo %s: BaseCommStart failed\nzedo %s: trying the start again every %lld s\n", name,
                    name, retry);
        } else {
            fprintf(stderr, "zedo %s: BaseCommStart failed again (attempt %d), next in %lld s\n", name, attempts,
                    retry);
        }
        // Counted from the end of the failed attempt: a start that hung for a minute is still
        // followed by a full retry wait.
        nextAttempt = Clock::now() + std::chrono::seconds(retry);
    }

    bool (*start)();
    long long retry;
    int attempts = 0;
    bool started = false;
    std::future<bool> attempt;
    Clock::time_point nextAttempt{};
};

// Hands the follower's lines to the queue one by one, while MayPush says
// there is room for the next.
class Shipper::PushSink : public LineSink {
public:
    explicit PushSink(Shipper& owner) : owner(owner) {}
    // The sink is full exactly when MayPush refuses a line of this length.
    bool Full(size_t length) const override { return !owner.MayPush(length); }
    void Add(const char* text, size_t length) override { owner.Push(text, length); }

private:
    Shipper& owner;
};

// startedAt and lastProgress begin together, so broker silence is measured from construction.
Shipper::Shipper(const Interface& api, ShipperSettings settings)
    : api(api), settings(std::move(settings)), startedAt(Clock::now()), lastProgress(Clock::now())
{
}

Shipper::~Shipper() = default;

bool Shipper::Init(std::string& error)
{
    return InitLibrary(error);
}

bool Shipper::InitLibrary(std::string& error)
{
    // The first Drain counts what earlier library runs logged before ResetSpool clears the spool
    // state for this init.
    Drain();
    tally.ResetSpool();
    // Read before BaseCommInit so that restored counts only what this init brought back: 40 before
    // and 52 after gives restored = 12.
    const uint64_t restoredBefore = tally.syslog.restored;
    handledBase = tally.syslog.Handled();
    if (!api.baseCommInit()) {
        error = "BaseCommInit failed";
        return false;
    }
    // The second Drain collects what BaseCommInit logged, the spool's opening or refusal included,
    // before it is judged.
    Drain();
    if (settings.spool && (!tally.spool.opened || !tally.spool.refusal.empty())) {
        error = tally.spool.refusal.empty() ? "the spool did not open" : tally.spool.refusal;
        return false;
    }
    restored = tally.syslog.restored - restoredBefore;
    // Restored items already sit in the spool, so the syslog queue's segment bytes, measured once
    // here, count against the budget in MayPush until those items are handled.
    restoredBytes = restored != 0 && settings.spool ? SpoolBytes(settings.spoolDir, "syslog") : 0;
    // The queue holds the restored items first, so pushed lines take the positions restored + 1
    // onwards.
    queued = 0;
    inSpool.clear();
    spoolBytes = 0;
    unsafe.clear();
    lastHandled = 0;
    return true;
}

void Shipper::Drain()
{
    tally.Drain(capture);
}

bool Shipper::AddLog(const std::string& operand, const std::string& statePath, std::string& error,
                     bool awaitMissing, bool* awaiting)
{
    std::unique_ptr<FollowedLog> follow(new FollowedLog(operand, statePath));
    if (!follow->Open(pushed, error, awaitMissing)) {
        return false;
    }
    if (awaiting != nullptr) {
        *awaiting = follow->Awaiting();
    }
    logs.push_back(Log{std::move(follow)});
    return true;
}

void Shipper::RemoveLog(const std::string& operand)
{
    // The removed log is settled and its place forced out before it is erased, so its state file
    // holds the newest safe place; nextLog restarts at the first log of the changed list.
    for (auto it = logs.begin(); it != logs.end(); ++it) {
        if (it->follow->Operand() == operand) {
            Drain();
            Settle();
            (void)it->follow->SaveUpTo(SafeMark(), true);
            logs.erase(it);
            nextLog = 0;
            return;
        }
    }
}

std::vector<std::string> Shipper::Operands() const
{
    std::vector<std::string> out;
    for (const Log& log : logs) {
        out.push_back(log.follow->Operand());
    }
    return out;
}

void Shipper::SetJournal(std::unique_ptr<FollowedJournal> fresh)
{
    RemoveJournal();
    // The old journal is saved and dropped first; Open takes up the saved cursor, and the child
    // starts with the first Pass that reads.
    fresh->Open();
    journal = std::move(fresh);
}

void Shipper::RemoveJournal()
{
    if (!journal) {
        return;
    }
    Drain();
    Settle();
    (void)journal->SaveUpTo(SafeMark(), true);
    // The removal count lives in the object being dropped, so it is carried into
    // journalRemovedBefore and JournalRemoved keeps growing across journals.
    journalRemovedBefore += journal->Removed();
    journal.reset();
}

void Shipper::Start()
{
    // A Starter left from before is destroyed here; the destructor of an unfinished std::async
    // future waits for that attempt to end.
    starter.reset(new Starter(api.baseCommStart, settings.retrySeconds));
    started = false;
    starter->Begin();
}

// Items handled since the last look no longer hold anything back.
void Shipper::Settle()
{
    // An item no longer needs its line kept once Handled() reaches its queue position: with
    // restored 5 and lines at positions 6, 7 and 8, handled 7 frees 6 and 7.
    const uint64_t handled = Handled();
    while (!inSpool.empty() && inSpool.front().position <= handled) {
        spoolBytes -= inSpool.front().bytes;
        inSpool.pop_front();
    }
    while (!unsafe.empty() && unsafe.front().position <= handled) {
        unsafe.pop_front();
    }
    // Once all restored items are handled, their spool bytes stop counting against the budget.
    if (handled >= restored) {
        restoredBytes = 0;
    }
}

uint64_t Shipper::InFlight() const
{
    // Items put into the queue since init less those handled, never below zero: restored 10,
    // queued 30, handled 35 gives 5.
    const uint64_t inQueue = restored + queued;
    const uint64_t handled = Handled();
    return inQueue > handled ? inQueue - handled : 0;
}

uint64_t Shipper::SafeMark() const
{
    // Every line before the first unsafe one is safe, that line and every later one are not:
    // pushed 20 with the first unsafe line at mark 14 gives 13. With nothing unsafe, all pushed
    // lines are safe.
    return unsafe.empty() ? pushed : unsafe.front().mark - 1;
}

bool Shipper::MayPush(size_t length)
{
    // cutBatch ends the batch just after the first line that is not in the spool, so that the
    // reader's place can be remembered right before that line.
    if (cutBatch || InFlight() >= IN_FLIGHT_BOUND) {
        return false;  // the usual pause: the senders make room
    }
    if (!settings.spool) {
        return true;
    }
    // While spool writes fail, one line per retry interval is let through as a probe; Push moves
    // nextProbe on.
    if (tally.spool.syslogWriteFailing) {
        // One line at a time tells when the spool takes lines again.
        return Clock::now() >= nextProbe;
    }
    // The budget is half of spoolMaxBytes, record headers included; the check holds only with
    // items in flight, so an empty queue always takes one line, even one over budget.
    const uint64_t budget = settings.spoolMaxBytes / 2;
    if (restoredBytes + spoolBytes + Common::BaseComm::SPOOL_RECORD_HEADER_SIZE + length > budget && InFlight() > 0) {
        spoolFull = true;  // the library would drop the oldest to make room
        return false;
    }
    return true;
}

void Shipper::Push(const char* text, size_t length)
{
    line.assign(text, length);
    // pushed counts every line handed on, refused ones too: it is the mark at which the sources
    // remember their places.
    ++pushed;
    spoolFull = false;
    if (tally.spool.syslogWriteFailing) {
        nextProbe = Clock::now() + std::chrono::seconds(settings.retrySeconds);
    }
    if (!api.pushSyslog(line)) {
        ++refusedAtPush;  // an empty line: nothing to keep
        return;
    }
    ++queued;
    // A write to the spool that failed in this push (or before it) is in
    // the capture by now: the library logs it before the push returns.
    Drain();
    // This item's place in the queue, later compared with Handled().
    const uint64_t position = restored + queued;
    // A line written to the spool is kept with its bytes; any other line lives only in the
    // library's memory and holds SafeMark back until it is handled.
    if (settings.spool && !tally.spool.syslogWriteFailing) {
        const uint64_t bytes = Common::BaseComm::SPOOL_RECORD_HEADER_SIZE + length;
        inSpool.push_back(Pending{position, pushed, bytes});
        spoolBytes += bytes;
    } else {
        unsafe.push_back(Pending{position, pushed, 0});
        // Only the first unsafe line cuts the batch; later ones already stand behind the place
        // kept before it.
        if (settings.spool && unsafe.size() == 1) {
            // A 99-byte line took 100 bytes with its line feed; a piece of LINE_BUFFER_SIZE - 1
            // bytes or more gets 0, so no place before it is remembered.
            cutBatch = true;
            // A piece of a longer line has no line feed of its own: its
            // place cannot be told from its length.
            cutLineBytes = length + 1 < LINE_BUFFER_SIZE ? length + 1 : 0;
        }
    }
}

// Says once when reading stops for the spool, and once when it goes on.
void Shipper::NoteHoldBack()
{
    // A full spool with nothing in flight is over, since MayPush would let the next line through.
    if (spoolFull && InFlight() == 0) {
        spoolFull = false;
    }
    // A failing spool outranks a full one. kSaid is indexed by Hold's value, so its strings must
    // keep the order of Hold's values.
    const Hold now = settings.spool && tally.spool.syslogWriteFailing ? Hold::SPOOL_FAILING
                     : spoolFull                                      ? Hold::SPOOL_FULL
                                                                      : Hold::NONE;
    if (now == hold) {
        return;
    }
    static const char* const kSaid[] = {
        "the spool takes lines again: reading goes on",
        "the spool is full (its cap): reading paused, the place kept before the next line, until the broker "
        "takes lines",
        "the spool cannot take lines (a failed write: a full disk?): reading paused, the place kept before the "
        "first line not in the spool; a line is tried again every retry interval",
    };
    fprintf(stderr, "zedo %s: %s\n", CommandName().c_str(), kSaid[static_cast<int>(now)]);
    hold = now;
}

void Shipper::SaveAll(bool force)
{
    // All sources share the one counter pushed, so one safe mark serves them all.
    const uint64_t safeMark = SafeMark();
    for (Log& log : logs) {
        (void)log.follow->SaveUpTo(safeMark, force);  // a failure is logged; the next save tries again
    }
    if (logSet) {
        (void)logSet->SaveUpTo(safeMark, force);
    }
    if (journal) {
        (void)journal->SaveUpTo(safeMark, force);
    }
}

void Shipper::SetLogSet(std::unique_ptr<FollowedLogs> set)
{
    // The old set's place is forced out before it is replaced.
    if (logSet) {
        (void)logSet->SaveUpTo(SafeMark(), true);
    }
    logSet = std::move(set);
}

void Shipper::Pass()
{
    Drain();
    if (starter) {
        started = starter->Poll();
    }
    Settle();
    PushSink sink(*this);
    more = false;
    // Logs are read in turn starting at nextLog, which moves on by one each pass, so the same log
    // does not always get the first room in the queue.
    for (size_t i = 0; i < logs.size(); ++i) {
        FollowedLog& log = *logs[(nextLog + i) % logs.size()].follow;
        (void)log.Read(sink);
        // Reached follows each read at once, told whether the batch was cut after a line not in
        // the spool; clearing cutBatch lets the next source read.
        log.Reached(pushed, cutBatch ? cutLineBytes : 0);
        cutBatch = false;
        more = more || log.HasMore();
    }
    if (!logs.empty()) {
        nextLog = (nextLog + 1) % logs.size();
    }
    if (logSet) {
        // At most SET_FILES_PER_PASS files of the set are read per pass, and none once no line may
        // be pushed.
        for (int n = 0; n < SET_FILES_PER_PASS && MayPush(0) && logSet->ReadNext(sink); ++n) {
            logSet->Reached(pushed, cutBatch ? cutLineBytes : 0);
            cutBatch = false;
        }
        more = more || logSet->HasMore();
    }
    if (journal) {
        (void)journal->Read(sink);
        // The journal takes a flag instead of bytes: it remembers the cursor before the cut line.
        journal->Reached(pushed, cutBatch);
        cutBatch = false;
        more = more || journal->HasMore();
    }
    // Another pass at once is asked for only when there is both more to read and room to push it.
    more = more && MayPush(0);
    // The second Settle frees what was handled while reading, before the safe mark is taken for
    // the saves.
    Settle();
    NoteHoldBack();
    SaveAll(false);
    TrackBroker();
    ReportProgress();
}

namespace {

Clock::duration AtSpeed(std::chrono::seconds limit)
{
    // The limit is divided by the speed factor: with a factor of 2, 60 s becomes 30 s.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(limit) / host::GetSpeedFactor());
}

}  // namespace

void Shipper::TrackBroker()
{
    const auto now = Clock::now();
    const uint64_t handled = Handled();
    // Nothing in flight counts as progress, so an idle broker is not taken for a silent one.
    if (handled != lastHandled || InFlight() == 0) {
        lastHandled = handled;
        lastProgress = now;
    }
    // Up means the start succeeded and the handled count moved within BROKER_SILENCE_LIMIT.
    const bool up = started && now - lastProgress < AtSpeed(BROKER_SILENCE_LIMIT);
    if (brokerUp && !up) {
        brokerDownSince = now;
    }
    // Never up since construction: the down time is counted from startedAt.
    if (!brokerUp && !up && brokerDownSince == Clock::time_point{}) {
        brokerDownSince = startedAt;
    }
    brokerUp = up;
    // Only growth matters: lastDrop is the time the drop and refusal counts last changed.
    const uint64_t dropped = tally.syslog.overflowDropped + tally.syslog.refused + tally.event.overflowDropped +
                             tally.event.refused;
    if (dropped != droppedSeen) {
        droppedSeen = dropped;
        lastDrop = now;
    }
    const uint64_t removed = JournalRemoved();
    if (removed != journalRemovedSeen) {
        journalRemovedSeen = removed;
        lastJournalRemoval = now;
    }
}

uint64_t Shipper::JournalRemoved() const
{
    return journalRemovedBefore + (journal ? journal->Removed() : 0);
}

void Shipper::ReportProgress()
{
    if (!settings.progress) {
        return;
    }
    // state adds the three counts only to tell whether anything changed; a line is written at most
    // once a second.
    const size_t published = tally.syslog.published + tally.event.published;
    const size_t refused = tally.syslog.refused + tally.event.refused;
    const size_t state = published + refused + pushed;
    if (state == reported || Clock::now() < nextProgress) {
        return;
    }
    fprintf(stderr, "zedo %s: %llu pushed, %zu published, %zu refused\n", CommandName().c_str(),
            static_cast<unsigned long long>(pushed), published, refused);
    reported = state;
    nextProgress = Clock::now() + std::chrono::seconds(1);
}

bool Shipper::Restart(const std::string& brokerAddress, std::string& error)
{
    // The start attempt ends, safe places are forced out, then the library stops; since unsafe
    // lines were only in the stopped library's memory, each source that is behind reads again from
    // its safe place.
    if (starter) {
        starter->Finish();
    }
    Drain();
    Settle();
    SaveAll(true);
    api.baseCommStop();
    Drain();
    // What was only in memory is gone with the stop: read it again.
    for (Log& log : logs) {
        if (log.follow->Behind()) {
            log.follow->RewindToSafe();
        }
    }
    if (logSet && logSet->Behind()) {
        logSet->RewindToSafe();
    }
    if (journal && journal->Behind()) {
        journal->RewindToSafe();
    }
    settings.brokerAddress = brokerAddress;
    if (!InitLibrary(error)) {
        return false;
    }
    Start();
    return true;
}

void Shipper::Stop()
{
    if (starter) {
        starter->Finish();
    }
    Drain();
    Settle();
    SaveAll(true);
    // Counted before the stop: these lines were never safe, so the places just saved stay before
    // them.
    const uint64_t notKept = unsafe.size();
    api.baseCommStop();
    Drain();
    tally.PrintTotals();
    if (notKept != 0) {
        fprintf(stderr,
                "zedo %s: %llu lines were neither published nor in the spool at the stop; the saved places are "
                "before them, so the next start reads them again\n",
                CommandName().c_str(), static_cast<unsigned long long>(notKept));
    }
}

namespace {

// A file of a set: only an open one is looked at (a closed one is idle
// since it was closed: it is where its place is, or an event is on its way).
void ReportLogSet(const FollowedLogs& set, HealthReport& r)
{
    // An offset is known only for a file with a place outside a rotation; size starts at the
    // offset, so a file that is not open shows no lag.
    for (const LogSet::FileStatus& file : set.Files()) {
        HealthSource source;
        source.path = file.path;
        source.readable = file.present;
        if (file.havePlace && !file.place.rotating) {
            source.offset = static_cast<uint64_t>(file.place.offset);
        }
        source.size = source.offset;
        struct stat st;
        if (file.open && stat(file.path.c_str(), &st) == 0) {
            source.size = static_cast<uint64_t>(st.st_size);
            const bool same = file.havePlace && !file.place.rotating && file.place.inode == static_cast<uint64_t>(st.st_ino);
            // A different inode means the place belongs to an older file, so the whole current
            // file counts as lag; with the same inode, size 900 and offset 600 give a lag of 300.
            source.lag = !same ? source.size : source.size > source.offset ? source.size - source.offset : 0;
        }
        if (!source.readable) {
            r.problems.push_back("log cannot be read: " + source.path);
        }
        r.sources.push_back(std::move(source));
    }
    for (const std::string& pattern : set.Unmatched()) {
        r.problems.push_back("pattern matches no file: " + pattern);
    }
}

}  // namespace

HealthReport Shipper::Report() const
{
    const auto now = Clock::now();
    HealthReport r;
    r.brokerAddress = settings.brokerAddress;
    r.brokerUp = brokerUp;
    r.uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(now - startedAt).count();
    const uint64_t eventHandled = tally.event.Handled();
    // Events queued are restored less handled, never below zero.
    r.event.queued = tally.event.restored > eventHandled ? tally.event.restored - eventHandled : 0;
    r.event.published = tally.event.published;
    r.event.dropped = tally.event.overflowDropped + tally.event.refused;
    r.syslog.queued = InFlight();
    r.syslog.published = tally.syslog.published;
    r.syslog.dropped = tally.syslog.overflowDropped + tally.syslog.refused;
    if (settings.spool) {
        r.event.spooledBytes = SpoolBytes(settings.spoolDir, "event");
        r.syslog.spooledBytes = SpoolBytes(settings.spoolDir, "syslog");
    }
    for (const Log& log : logs) {
        HealthSource source;
        source.path = log.follow->Path();
        source.readable = log.follow->Readable();
        FollowPosition place;
        struct stat st;
        // The offset is left unset while no position is held or the file is rotating.
        if (log.follow->Position(place) && !place.rotating) {
            source.offset = static_cast<uint64_t>(place.offset);
        }
        if (stat(source.path.c_str(), &st) == 0) {
            source.size = static_cast<uint64_t>(st.st_size);
            const bool same = !place.rotating && place.inode == static_cast<uint64_t>(st.st_ino);
            // Same rule as for a set's files: another inode makes the whole size lag, and an
            // offset past the size gives 0.
            source.lag = !same ? source.size : source.size > source.offset ? source.size - source.offset : 0;
        }
        if (!source.readable) {
            r.problems.push_back("log cannot be read: " + source.path);
        }
        r.sources.push_back(std::move(source));
    }
    if (logSet) {
        ReportLogSet(*logSet, r);
    }
    if (journal) {
        HealthSource source;
        source.path = "journal";
        source.readable = journal->Readable();
        source.lost = JournalRemoved();
        if (!source.readable) {
            r.problems.push_back("the journal cannot be read (journalctl does not run)");
        }
        r.sources.push_back(std::move(source));
    }
    // The broker counts as a problem only after it has been down longer than HEALTH_WINDOW at the
    // current speed.
    if (!brokerUp && now - brokerDownSince > AtSpeed(HEALTH_WINDOW)) {
        r.problems.push_back(
            "broker unreachable for " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - brokerDownSince).count()) + " s");
    }
    if (hold == Hold::SPOOL_FAILING) {
        r.problems.push_back("the spool cannot take lines (a failed write)");
    } else if (hold == Hold::SPOOL_FULL) {
        r.problems.push_back("the spool is full (its cap)");
    }
    // droppedSeen != 0 keeps a shipper that never dropped anything from matching on lastDrop's
    // default time.
    if (droppedSeen != 0 && now - lastDrop < AtSpeed(HEALTH_WINDOW)) {
        r.problems.push_back("items dropped within the last minute");
    }
    if (journalRemovedSeen != 0 && now - lastJournalRemoval < AtSpeed(HEALTH_WINDOW)) {
        r.problems.push_back("journal entries removed before they could be read within the last minute");
    }
    return r;
}

}  // namespace zedo
