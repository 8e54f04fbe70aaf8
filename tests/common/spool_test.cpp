// The spool: its records scanned from bytes in memory, and the send queues
// kept across a stop and a restart (in the same object, and in a new one,
// as a new process would see the files), over a fake transport.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/basecomm/common/net_comm_base.h"
#include "common/basecomm/common/spool_record.h"
#include "host_control.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace Common::BaseComm;
using testsupport::TempDir;
using testsupport::WaitFor;

namespace {

// Tests the spool in two layers: the record and segment-header codec is checked on byte strings
// built in memory, then whole send queues are checked through FakeTransport objects whose sends
// only record their text. The Spooled fixture points the "spooldir" setting at a fresh temporary
// path per test, and each test builds transports in turn, so one object's Stop leaves files that
// the next object's Init restores, as a new process would. Init opens the spool; a second object
// may open the same directory only after the first has stopped. Log lines are checked by their
// exact text and level, and error lines are also counted by source path.
const char* const kSpoolSource = "src/common/basecomm/common/spool";

// Builds one item record: the encoded header carries seq, tag, the payload length as 32 bits and
// the payload's CRC, and the payload bytes follow it.
std::string ItemRecord(uint64_t seq, uint32_t tag, const std::string& payload)
{
    uint8_t header[SPOOL_RECORD_HEADER_SIZE];
    EncodeSpoolItemHeader(header, seq, tag, static_cast<uint32_t>(payload.size()),
                          SpoolPayloadCrc(payload.data(), payload.size()));
    return std::string(reinterpret_cast<const char*>(header), sizeof(header)) + payload;
}

// A done record is a header-sized block with no payload; the scan reports its count in the tag
// field, as the test of done records reads back.
std::string DoneRecord(uint64_t seq, uint32_t count)
{
    uint8_t record[SPOOL_RECORD_HEADER_SIZE];
    EncodeSpoolDone(record, seq, count);
    return std::string(reinterpret_cast<const char*>(record), sizeof(record));
}

// Bytes of a segment file's header naming the queue kind and segment number; tests put it first
// when they write segment files by hand.
std::string SegmentHeader(SpoolQueueKind queue, uint64_t number)
{
    uint8_t header[SPOOL_SEGMENT_HEADER_SIZE];
    EncodeSpoolSegmentHeader(header, queue, number);
    return std::string(reinterpret_cast<const char*>(header), sizeof(header));
}

// For ("event", 1) this gives "event.0000000000000001.seg"; padding to 16 hex digits makes name
// order match number order.
std::string SegmentName(const char* queue, uint64_t number)
{
    char name[64];
    snprintf(name, sizeof(name), "%s.%016llx.seg", queue, static_cast<unsigned long long>(number));
    return name;
}

// The queue's segment files, by name, in order.
std::vector<std::string> Segments(const std::string& dir, const char* queue)
{
    std::vector<std::string> names;
    // A directory that cannot be opened, such as one not made yet, yields an empty list instead of
    // a failure.
    DIR* listing = opendir(dir.c_str());
    for (struct dirent* e = listing != nullptr ? readdir(listing) : nullptr; e != nullptr; e = readdir(listing)) {
        const std::string name = e->d_name;
        // Keeps only "<queue>.*.seg", so the single-file "event.spool" and moved-aside
        // "….seg.corrupt" files are not counted.
        if (name.rfind(std::string(queue) + ".", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".seg") {
            names.push_back(name);
        }
    }
    if (listing != nullptr) {
        closedir(listing);
    }
    // Sorting the padded hex names puts the segments in number order.
    std::sort(names.begin(), names.end());
    return names;
}

// Total size of the queue's segment files; a file removed between the listing and the stat adds 0.
uint64_t SpoolBytes(const std::string& dir, const char* queue)
{
    uint64_t total = 0;
    for (const std::string& name : Segments(dir, queue)) {
        struct stat st;
        total += stat((dir + "/" + name).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
    return total;
}

// Seqs of item records only, in scan order; done records are left out.
std::vector<uint64_t> ItemSeqs(const SpoolScan& scan)
{
    std::vector<uint64_t> seqs;
    for (const SpoolRecord& r : scan.records) {
        if (r.kind == SPOOL_RECORD_ITEM) {
            seqs.push_back(r.seq);
        }
    }
    return seqs;
}

TEST(SpoolRecord, ScanKeepsGoodRecordsAndTellsCorruptFromTorn)
{
    const std::string one = ItemRecord(1, 7, "first");
    const std::string two = ItemRecord(2, 8, "second item");
    const std::string three = ItemRecord(3, 9, "third");
    const std::string good = one + two + three;
    std::string flippedPayload = good;
    // Flips one bit in the third payload byte of record two: its header still parses, and the case
    // expects record 2 to be counted corrupt while record 3 is still found.
    flippedPayload[one.size() + SPOOL_RECORD_HEADER_SIZE + 2] ^= 0x40;
    std::string flippedLength = good;
    // Flips one bit at offset 4 of record two's header; the case table expects the same outcome as
    // the payload flip.
    flippedLength[one.size() + 4] ^= 0x01;
    std::string flippedLast = good;
    // Damage in the final record is expected as a torn tail, not as a corrupt record, like a write
    // cut off at a stop.
    flippedLast[good.size() - 1] ^= 0x01;
    // Each case gives the input bytes and the expected item seqs, corrupt count, torn-tail flag
    // and foreign flag.
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<uint64_t> items;
        uint64_t corrupt;
        bool torn;
        bool foreign;
    } cases[] = {
        {"whole", good, {1, 2, 3}, 0, false, false},
        {"payload byte flipped", flippedPayload, {1, 3}, 1, false, false},
        {"length byte flipped", flippedLength, {1, 3}, 1, false, false},
        {"last record cut", good.substr(0, good.size() - 3), {1, 2}, 0, true, false},
        {"last header cut", good.substr(0, one.size() + two.size() + 10), {1, 2}, 0, true, false},
        {"last byte flipped", flippedLast, {1, 2}, 0, true, false},
        {"empty", "", {}, 0, false, false},
        {"not a spool", std::string(100, 'x'), {}, 0, false, true},
        {"garbage between", one + std::string(50, '\x53') + three, {1, 3}, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 1 MiB payload limit is far above every payload here, so it never decides a case; an
        // empty buffer gives no records and no flags, while 100 bytes of 'x' are judged foreign
        // rather than counted corrupt.
        SpoolScan scan = ScanSpool(c.bytes.data(), c.bytes.size(), 1 << 20);
        EXPECT_EQ(ItemSeqs(scan), c.items);
        EXPECT_EQ(scan.corrupt, c.corrupt);
        EXPECT_EQ(scan.tornTail, c.torn);
        EXPECT_EQ(scan.foreign, c.foreign);
    }
}

TEST(SpoolRecord, SegmentHeaderIsCheckedWhole)
{
    const std::string good = SegmentHeader(SPOOL_QUEUE_SYSLOG, 0x1234);
    uint16_t queue = 0;
    uint64_t number = 0;
    ASSERT_TRUE(DecodeSpoolSegmentHeader(reinterpret_cast<const uint8_t*>(good.data()), good.size(), queue, number));
    EXPECT_EQ(queue, SPOOL_QUEUE_SYSLOG);
    EXPECT_EQ(number, 0x1234u);
    // Every single-bit flip must be rejected, so each byte of the header takes part in some check.
    for (size_t i = 0; i < good.size(); ++i) {
        std::string bad = good;
        bad[i] ^= 0x01;
        EXPECT_FALSE(DecodeSpoolSegmentHeader(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), queue, number))
            << "byte " << i;
    }
    // A buffer one byte shorter than the header is refused: decoding needs the whole header.
    EXPECT_FALSE(DecodeSpoolSegmentHeader(reinterpret_cast<const uint8_t*>(good.data()), good.size() - 1, queue,
                                          number));
}

TEST(SpoolRecord, ChecksumIsCrc32c)
{
    EXPECT_EQ(SpoolPayloadCrc("123456789", 9), 0xE3069283u);  // the standard check value
    // An empty payload's checksum is 0.
    EXPECT_EQ(SpoolPayloadCrc("", 0), 0u);
}

TEST(SpoolRecord, DoneRecordsAndTagsReadBack)
{
    const std::string bytes = ItemRecord(4, 77, "x") + DoneRecord(4, 3);
    // A limit of 16 admits the one-byte payload.
    SpoolScan scan = ScanSpool(bytes.data(), bytes.size(), 16);
    ASSERT_EQ(scan.records.size(), 2u);
    EXPECT_EQ(scan.records[0].tag, 77u);
    EXPECT_EQ(scan.records[1].kind, SPOOL_RECORD_DONE);
    EXPECT_EQ(scan.records[1].seq, 4u);
    EXPECT_EQ(scan.records[1].tag, 3u);
    // goodEnd is the offset just past the last valid record, here the whole buffer.
    EXPECT_EQ(scan.goodEnd, bytes.size());
    // A payload longer than the limit is not taken as a record.
    scan = ScanSpool(bytes.data(), bytes.size(), 0);
    // With limit 0 the item's one-byte payload is over it, so no item is taken.
    EXPECT_EQ(ItemSeqs(scan), std::vector<uint64_t>{});
}

// A transport whose every send succeeds and appends "event:" or "syslog:" plus the text to sent;
// SendEvent gets no event id, so Sent shows "event:e1" while Queued shows "event:1:e1".
class FakeTransport : public NetCommBase {
public:
    std::atomic<bool> ready{true};
    // Guards sent between Record, run by whatever sends, and Sent, which tests poll while a
    // started sender runs.
    std::mutex mutex;
    std::vector<std::string> sent;

    void SendControlMsg(void*, void*) override {}
    bool InitTransport() override { return true; }
    bool StartTransport() override { return true; }
    void StopTransport() override {}
    SendResult SendEvent(const std::string& message) override { return Record("event:" + message); }
    SendResult SendSyslog(const std::string& line) override { return Record("syslog:" + line); }
    bool IsReady() override { return ready.load(); }

    std::vector<std::string> Sent()
    {
        // Returns a copy, so callers iterate without holding the lock.
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }

    // Drains both in-memory queues by popping, events first and then syslog lines, so the order
    // across the two kinds is by kind, not by push time; tests call it with nothing sending.
    std::vector<std::string> Queued()
    {
        std::vector<std::string> out;
        EventItem item;
        while (PopEvent(item)) {
            out.push_back("event:" + std::to_string(item.eventId) + ":" + item.message);
        }
        std::string line;
        while (PopSyslog(line)) {
            out.push_back("syslog:" + line);
        }
        return out;
    }

private:
    SendResult Record(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(what);
        // Always SEND_OK, so every item handed over counts as published.
        return SEND_OK;
    }
};

class Spooled : public ::testing::Test {
protected:
    void SetUp() override
    {
        // dir is only a path: several tests expect mkdir on it to succeed, and otherwise the spool
        // makes it itself when it opens.
        dir = tmp.File("spool");
        host::SetAgentSetting("spooldir", dir);
        // With spoolmaxbytes unset each test starts at the default cap unless it sets one.
        host::UnsetAgentSetting("spoolmaxbytes");
    }
    void TearDown() override
    {
        host::UnsetAgentSetting("spooldir");
        host::UnsetAgentSetting("spoolmaxbytes");
        // Tests that start a sender raise the speed factor to 1000; it is reset here so the next
        // test starts at 1.
        host::SetSpeedFactor(1);
    }
    // What one stopped run leaves behind: three events and one syslog line.
    void LeaveThreeEvents()
    {
        // Destroyed on return, so the caller's next transport can hold the directory;
        // DamagedFilesAreSkippedOrMovedAside relies on these three events being the three item
        // records of event segment 1.
        FakeTransport core;
        ASSERT_TRUE(core.Init());
        ASSERT_TRUE(core.SpoolOpen());
        for (unsigned int i = 1; i <= 3; ++i) {
            ASSERT_TRUE(core.PushEvent(i, "e" + std::to_string(i)));
        }
        ASSERT_TRUE(core.PushSyslog("line"));
        core.Stop();
    }

    TempDir tmp;
    std::string dir;
};

TEST_F(Spooled, StopKeepsTheQueuesForTheNextProcess)
{
    host::LogCapture log;
    {
        // Scoped so first is destroyed before second opens the same directory.
        FakeTransport first;
        ASSERT_TRUE(first.Init());
        for (unsigned int i = 1; i <= 5; ++i) {
            ASSERT_TRUE(first.PushEvent(i, "e" + std::to_string(i)));
        }
        ASSERT_TRUE(first.PushSyslog("s1"));
        ASSERT_TRUE(first.PushSyslog("s2"));
        // Init alone opened the spool, so all five pushes were written to it.
        EXPECT_EQ(first.EventCounters().spooled, 5u);
        first.Stop();
    }
    // The second argument of Contains is the log level; this file uses 2 for error lines and 1 for
    // these stop lines.
    EXPECT_TRUE(log.Contains("Send queue is kept in the spool at stop.[queue=event, kept=5]", 1));
    EXPECT_TRUE(log.Contains("Send queue is kept in the spool at stop.[queue=syslog, kept=2]", 1));
    // With a spool the items are kept, so no drop line may appear.
    EXPECT_EQ(log.Count("Send queue is emptied at stop, drop its items.[queue=event, dropped=5]"), 0u);

    // A new object sees the files as a new process would; what is pushed
    // after its init goes behind what it restored.
    FakeTransport second;
    ASSERT_TRUE(second.Init());
    EXPECT_EQ(second.EventCounters().restored, 5u);
    EXPECT_EQ(second.SyslogCounters().restored, 2u);
    ASSERT_TRUE(second.PushEvent(6, "e6"));
    host::SetSpeedFactor(1000);
    ASSERT_TRUE(second.Start());
    // 8 is the six events plus the two syslog lines.
    ASSERT_TRUE(WaitFor([&] { return second.Sent().size() == 8; }));
    second.Stop();
    // The two queues send apart, so only the order within each queue is checked.
    std::vector<std::string> events, lines;
    for (const std::string& s : second.Sent()) {
        (s.rfind("event:", 0) == 0 ? events : lines).push_back(s);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"event:e1", "event:e2", "event:e3", "event:e4", "event:e5",
                                                "event:e6"}));
    EXPECT_EQ(lines, (std::vector<std::string>{"syslog:s1", "syslog:s2"}));
    // Every event was published before this Stop, so nothing is left to keep.
    EXPECT_TRUE(log.Contains("Send queue is kept in the spool at stop.[queue=event, kept=0]", 1));

    // Everything was published: nothing comes again.
    FakeTransport third;
    ASSERT_TRUE(third.Init());
    // The done marks written while sending held across the restart: nothing is restored.
    EXPECT_EQ(third.Queued(), std::vector<std::string>{});
    EXPECT_EQ(third.EventCounters().restored, 0u);
    third.Stop();
}

TEST_F(Spooled, StopAndStartInOneProcessRestoreAheadOfLaterPushes)
{
    FakeTransport core;
    // Set before Init; the test pops after Start and expects all three items still in the queues.
    core.ready = false;
    ASSERT_TRUE(core.Init());
    ASSERT_TRUE(core.PushEvent(1, "before"));
    ASSERT_TRUE(core.PushSyslog("line before"));
    core.Stop();
    // Stop empties the in-memory queue; the items stay in the spool.
    EXPECT_EQ(core.EventQueueSize(), 0u);
    // Pushed while stopped: queued, and spooled when the spool opens again.
    ASSERT_TRUE(core.PushEvent(2, "between"));
    ASSERT_TRUE(core.Start());
    // Only "before" comes back from the files; "between" was already in memory and is written when
    // the spool opens, giving two pending.
    EXPECT_EQ(core.EventCounters().restored, 1u);
    EXPECT_EQ(core.EventSpool().PendingCount(), 2u);
    core.StopThreads();
    // The restored item comes ahead of the one pushed while stopped.
    EXPECT_EQ(core.Queued(), (std::vector<std::string>{"event:1:before", "event:2:between", "syslog:line before"}));
    core.Stop();
}

TEST_F(Spooled, PublishedAndOverflowedItemsAreDone)
{
    FakeTransport core;
    ASSERT_TRUE(core.Init());
    for (unsigned int i = 1; i <= SEND_QUEUE_CAPACITY + 1; ++i) {
        ASSERT_TRUE(core.PushSyslog("l" + std::to_string(i)));
    }
    // The push past capacity drops SEND_QUEUE_DROP_COUNT oldest items at once and they stop being
    // pending; were the capacity 10 and the drop count 3, 11 pushes would leave 8 pending, l4 to
    // l11.
    EXPECT_EQ(core.SyslogSpool().PendingCount(), SEND_QUEUE_CAPACITY + 1 - SEND_QUEUE_DROP_COUNT);
    host::SetSpeedFactor(1000);
    ASSERT_TRUE(core.Start());
    // Stops part way through sending; sent records how many went out.
    ASSERT_TRUE(WaitFor([&] { return core.Sent().size() >= 3; }));
    core.Stop();
    const size_t sent = core.Sent().size();

    FakeTransport next;
    ASSERT_TRUE(next.Init());
    std::vector<std::string> queued = next.Queued();
    ASSERT_EQ(queued.size(), SEND_QUEUE_CAPACITY + 1 - SEND_QUEUE_DROP_COUNT - sent);
    // The first to come back follows the dropped lines and the ones already sent: l(DROP_COUNT + 1
    // + sent).
    EXPECT_EQ(queued.front(), "syslog:l" + std::to_string(SEND_QUEUE_DROP_COUNT + 1 + sent));
    EXPECT_EQ(queued.back(), "syslog:l" + std::to_string(SEND_QUEUE_CAPACITY + 1));
    next.Stop();
}

// A damaged spool never stops the start: what can be read is restored,
// the rest is counted and logged, and the queue is spooled again.
TEST_F(Spooled, DamagedFilesAreSkippedOrMovedAside)
{
    // Segment 1 of the event queue is where LeaveThreeEvents put its three items.
    const std::string name = SegmentName("event", 1);
    const std::string file = dir + "/" + name;
    const std::string skipped = "Skip corrupt spool records.[file=" + file + ", skipped=1]";
    // The file is renamed in the same directory with ".corrupt" added; the reason is either the
    // spool's own text or a system error text such as that of EISDIR or ELOOP.
    auto movedAside = [&](const char* reason) {
        return "Spool file cannot be read, move it aside.[file=" + file + ", movedTo=" + name + ".corrupt, reason=" +
               reason + "]";
    };
    auto flipMiddle = [&] {
        // The second of the three records.
        std::string bytes = testsupport::ReadAll(file);
        // The three records are the same size, a header and two payload bytes, so the midpoint of
        // the bytes after the segment header falls half way into the second.
        bytes[SPOOL_SEGMENT_HEADER_SIZE + (bytes.size() - SPOOL_SEGMENT_HEADER_SIZE) / 2] ^= 0x20;
        tmp.Write("spool/" + name, bytes);
    };
    auto cutShort = [&] {
        // Cutting two bytes removes the third record's payload "e3", a torn tail: no corrupt count
        // and no error line.
        ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(testsupport::ReadAll(file).size() - 2)), 0);
    };
    // Unlinks first, because mkdir, mkfifo and symlink fail on a path that exists.
    auto replace = [&](std::function<void()> make) {
        ASSERT_EQ(unlink(file.c_str()), 0);
        make();
    };
    // restored lists the events expected back before the new push; corrupt is the expected
    // corruptSkipped; an empty file or a header cut short is neither restored nor logged, while a
    // file with a wrong queue or number in its header is moved aside.
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::vector<std::string> restored;
        uint64_t corrupt;
        std::string log;  // the error line expected, "" for none
    } cases[] = {
        {"bytes flipped", flipMiddle, {"event:1:e1", "event:3:e3"}, 1, skipped},
        {"cut short", cutShort, {"event:1:e1", "event:2:e2"}, 0, ""},
        {"empty", [&] { replace([&] { tmp.Write("spool/" + name, ""); }); }, {}, 0, ""},
        {"header cut short", [&] { replace([&] { tmp.Write("spool/" + name, SegmentHeader(SPOOL_QUEUE_EVENT, 1).substr(0, 20)); }); }, {}, 0, ""},
        {"not a spool", [&] { tmp.Write("spool/" + name, std::string(200, 'z')); }, {}, 0,
         movedAside("not a spool segment")},
        {"another queue's segment", [&] { tmp.Write("spool/" + name, SegmentHeader(SPOOL_QUEUE_SYSLOG, 1)); }, {}, 0,
         movedAside("not a spool segment")},
        {"another number's segment", [&] { tmp.Write("spool/" + name, SegmentHeader(SPOOL_QUEUE_EVENT, 2)); }, {}, 0,
         movedAside("not a spool segment")},
        {"a directory", [&] { replace([&] { ASSERT_EQ(mkdir(file.c_str(), 0700), 0); }); }, {}, 0,
         movedAside("Is a directory")},
        {"a FIFO", [&] { replace([&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }); }, {}, 0,
         movedAside("not a regular file")},
        {"a symlink", [&] { replace([&] { ASSERT_EQ(symlink("/etc/passwd", file.c_str()), 0); }); }, {}, 0,
         movedAside("Too many levels of symbolic links")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a missing directory, so LeaveThreeEvents writes a fresh spool.
        testsupport::Shell("rm -rf '" + dir + "'");
        LeaveThreeEvents();
        c.damage();
        // Captured after the damage so only this start's lines are counted.
        host::LogCapture log;
        FakeTransport core;
        ASSERT_TRUE(core.Init());
        // Damage never fails the open.
        ASSERT_TRUE(core.SpoolOpen());
        EXPECT_EQ(core.EventCounters().corruptSkipped, c.corrupt);
        ASSERT_TRUE(core.PushEvent(9, "after"));
        // The new push is written to the spool even after the segment was moved aside.
        EXPECT_EQ(core.EventCounters().spooled, 1u);
        // Stopping the threads first lets Queued pop without a sender; the syslog line is always
        // back because only the event file is damaged.
        core.StopThreads();
        std::vector<std::string> expected = c.restored;
        expected.push_back("event:9:after");
        expected.push_back("syslog:line");
        EXPECT_EQ(core.Queued(), expected);
        size_t errors = 0;
        for (const host::LogRecord& r : log.Records()) {
            // Counts error-level lines from the spool source: one when a case expects a line, none
            // otherwise.
            errors += r.level == 2 && r.sourcePath == kSpoolSource;
        }
        EXPECT_EQ(errors, c.log.empty() ? 0u : 1u);
        if (!c.log.empty()) {
            EXPECT_TRUE(log.Contains(c.log, 2));
        }
        core.Stop();
        // The next start finds a clean spool: the same items (popped here, not
        // sent), nothing counted twice.
        FakeTransport next;
        ASSERT_TRUE(next.Init());
        // The damaged records were not carried over, and the ".corrupt" file does not end in
        // ".seg", so nothing is counted again.
        EXPECT_EQ(next.EventCounters().corruptSkipped, 0u);
        next.StopThreads();
        EXPECT_EQ(next.Queued(), expected);
        next.Stop();
    }
}

TEST_F(Spooled, AnotherUsersFileIsMovedAside)
{
    // Giving a file to another user with chown needs root.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file away";
    }
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    LeaveThreeEvents();
    const std::string file = dir + "/" + SegmentName("event", 1);
    ASSERT_EQ(chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    host::LogCapture log;
    FakeTransport core;
    ASSERT_TRUE(core.Init());
    EXPECT_TRUE(log.Contains("Spool file cannot be read, move it aside.[file=" + file + ", movedTo=" +
                                 SegmentName("event", 1) + ".corrupt, reason=owned by another user]",
                             2));
    // The only event segment was moved aside, so no event comes back; the syslog line does.
    EXPECT_EQ(core.EventQueueSize(), 0u);
    EXPECT_EQ(core.SyslogQueueSize(), 1u);
    core.Stop();
}

TEST_F(Spooled, TheCapDropsTheOldestAndHoldsTheFileSize)
{
    // The test then holds the event queue's files to half of this setting.
    host::SetAgentSetting("spoolmaxbytes", std::to_string(SPOOL_MAX_BYTES_MIN));
    const uint64_t budget = SPOOL_MAX_BYTES_MIN / 2;
    const std::string payload(1000, 'p');
    host::LogCapture log;
    FakeTransport core;
    ASSERT_TRUE(core.Init());
    for (unsigned int i = 1; i <= 100; ++i) {
        ASSERT_TRUE(core.PushEvent(i, payload + std::to_string(i)));
        // Checked after every push, about 1000 bytes each.
        ASSERT_LE(SpoolBytes(dir, "event"), budget);
    }
    const SendCounters counters = core.EventCounters();
    EXPECT_GT(counters.overflowDropped, 0u);
    // Every push was written, including items later dropped at the cap.
    EXPECT_EQ(counters.spooled, 100u);
    EXPECT_EQ(core.EventQueueSize(), 100 - counters.overflowDropped);
    size_t overflowLines = 0;
    for (const host::LogRecord& r : log.Records()) {
        // Prefix match, since the line goes on with counts.
        overflowLines += r.message.rfind("Send queue is full, drop the oldest items.[queue=event", 0) == 0;
    }
    EXPECT_GT(overflowLines, 0u);
    const size_t queued = core.EventQueueSize();
    core.Stop();

    FakeTransport next;
    ASSERT_TRUE(next.Init());
    std::vector<std::string> restored = next.Queued();
    // The next start restores exactly what was queued, newest last.
    ASSERT_EQ(restored.size(), queued);
    EXPECT_EQ(restored.back(), "event:100:" + payload + "100");
    next.Stop();

    // Sending marks items done; the marks stay under the cap too.
    FakeTransport sender;
    ASSERT_TRUE(sender.Init());
    host::SetSpeedFactor(1000);
    ASSERT_TRUE(sender.Start());
    auto fileSize = [&] { return SpoolBytes(dir, "event"); };
    ASSERT_TRUE(WaitFor([&] {
        // Checked at every poll, while sending adds done marks to the files.
        EXPECT_LE(fileSize(), budget);
        return sender.Sent().size() == queued;
    }));
    sender.Stop();
    EXPECT_LE(fileSize(), budget);
}

TEST_F(Spooled, UnsafeDirectoriesAreRefused)
{
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string reason;
    } cases[] = {
        {"writable by others", [&] { ASSERT_EQ(mkdir(dir.c_str(), 0700), 0); ASSERT_EQ(chmod(dir.c_str(), 0777), 0); },
         "writable by others"},
        {"writable by the group",
         [&] { ASSERT_EQ(mkdir(dir.c_str(), 0700), 0); ASSERT_EQ(chmod(dir.c_str(), 0770), 0); }, "writable by others"},
        {"a file", [&] { tmp.Write("spool", "x"); }, "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::Shell("rm -rf '" + dir + "'");
        c.make();
        host::LogCapture log;
        FakeTransport core;
        // Init succeeds without a spool; only SpoolOpen reports the refusal.
        ASSERT_TRUE(core.Init());
        EXPECT_FALSE(core.SpoolOpen());
        EXPECT_TRUE(log.Contains(
            "Spool directory is refused, run without a spool.[dir=" + dir + ", reason=" + c.reason + "]", 2));
        // The push is still accepted into memory but not spooled, so Stop logs it as dropped.
        ASSERT_TRUE(core.PushEvent(1, "still queued"));
        EXPECT_EQ(core.EventCounters().spooled, 0u);
        core.Stop();
        EXPECT_TRUE(log.Contains("Send queue is emptied at stop, drop its items.[queue=event, dropped=1]", 1));
    }
}

TEST_F(Spooled, OneProcessAtATimeHoldsADirectory)
{
    FakeTransport first;
    ASSERT_TRUE(first.Init());
    ASSERT_TRUE(first.SpoolOpen());
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The spool makes its directory 0700 and its segment files 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(first.PushEvent(1, "e"));
    ASSERT_EQ(stat((dir + "/" + SegmentName("event", 1)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    host::LogCapture log;
    FakeTransport second;
    ASSERT_TRUE(second.Init());
    // A second object, here in the same process, is refused while first holds the directory.
    EXPECT_FALSE(second.SpoolOpen());
    EXPECT_TRUE(log.Contains(
        "Spool directory is refused, run without a spool.[dir=" + dir + ", reason=in use by another process]", 2));
    second.Stop();
    first.Stop();
}

// Before Init nothing may be queued, restored items included.
TEST_F(Spooled, AStartBeforeInitOpensNoSpool)
{
    LeaveThreeEvents();
    FakeTransport core;
    core.ready = false;
    // Start without Init succeeds but opens no spool and restores nothing.
    ASSERT_TRUE(core.Start());
    EXPECT_FALSE(core.SpoolOpen());
    EXPECT_EQ(core.EventQueueSize(), 0u);
    core.Stop();
}

TEST_F(Spooled, AnEmptySettingMeansNoSpool)
{
    host::SetAgentSetting("spooldir", "");
    host::LogCapture log;
    FakeTransport core;
    ASSERT_TRUE(core.Init());
    EXPECT_FALSE(core.SpoolOpen());
    // An empty setting turns the spool off without any log line.
    EXPECT_TRUE(log.Records().empty());
    core.Stop();
}

// At the cap the push drops only what the new record needs: the items of
// the oldest segment, never the whole queue, and the files stay under it.
TEST_F(Spooled, AtTheCapOnlyTheOldestSegmentsItemsGo)
{
    host::SetAgentSetting("spoolmaxbytes", std::to_string(1 << 20));
    const uint64_t budget = (1 << 20) / 2;
    const std::string payload(16 << 10, 'p');
    FakeTransport core;
    ASSERT_TRUE(core.Init());
    size_t fewest = SIZE_MAX;
    for (unsigned int i = 1; i <= 400; ++i) {
        ASSERT_TRUE(core.PushEvent(i, payload));
        ASSERT_LE(SpoolBytes(dir, "event"), budget);
        // After 40 pushes of 16 KiB (640 KiB, over the 512 KiB budget) the cap is in play; the
        // smallest queue size from then on is kept.
        if (i > 40) {
            fewest = std::min(fewest, core.EventQueueSize());
        }
    }
    // A segment is an eighth of the budget: four items of 16 KiB.
    const size_t fits = budget / (payload.size() + SPOOL_RECORD_HEADER_SIZE);
    EXPECT_GE(fewest, fits - 2 * (budget / 8) / payload.size());
    // Nothing was sent, so every item missing from the queue was dropped at the cap.
    EXPECT_EQ(core.EventCounters().overflowDropped, 400 - core.EventQueueSize());
    // Dropped items are no longer pending, so the spool and the queue agree.
    EXPECT_EQ(core.EventSpool().PendingCount(), core.EventQueueSize());
    core.Stop();
}

// Each segment says alone which of its items are done: deleting the
// segments whose items are all done never brings back those of another.
TEST_F(Spooled, DoneMarksStayWithTheirSegment)
{
    host::SetAgentSetting("spoolmaxbytes", std::to_string(SPOOL_MAX_BYTES_MIN));
    std::vector<uint64_t> seqs;
    {
        Spool spool;
        QueueSpool events, lines;
        SpoolLoad eventLoad, lineLoad;
        // Uses Spool and QueueSpool directly, with no transport.
        ASSERT_TRUE(spool.Open(events, lines, 100, eventLoad, lineLoad));
        const std::string payload(1000, 'x');
        PreparedRecord prepared;
        prepared.payloadCrc = SpoolPayloadCrc(payload.data(), payload.size());
        for (int i = 0; i < 12; ++i) {
            // Only payloadCrc of the prepared record is set; Append returns the item's seq, and
            // the test takes 0 as a failure.
            seqs.push_back(events.Append(prepared, payload));
            ASSERT_NE(seqs.back(), 0u);
        }
        // Twelve items of about 1000 bytes under the smallest cap fill at least four segments.
        ASSERT_GE(events.SegmentCount(), 4u);
        // Marking all but the first done deletes every segment whose items are all done, except
        // the newest, which is still being written.
        events.MarkDone(std::vector<uint64_t>(seqs.begin() + 1, seqs.end()));
        EXPECT_EQ(events.PendingCount(), 1u);
        EXPECT_EQ(events.SegmentCount(), 2u);  // the first, and the newest until it is full
        spool.Close();
    }
    Spool spool;
    QueueSpool events, lines;
    SpoolLoad eventLoad, lineLoad;
    ASSERT_TRUE(spool.Open(events, lines, 100, eventLoad, lineLoad));
    ASSERT_EQ(eventLoad.items.size(), 1u);
    EXPECT_EQ(eventLoad.items[0].seq, seqs[0]);
    // Only the first item comes back, and after the open a single segment file is left.
    EXPECT_EQ(Segments(dir, "event").size(), 1u);
    spool.Close();
}

// The single-file form of earlier versions: converted once into segments,
// its done records and damage taken into account, and deleted.
TEST_F(Spooled, TheSingleFileFormIsConvertedOnce)
{
    // Items 1 to 6, a done mark for item 2, 40 stray bytes between items 3 and 4 that count as one
    // corrupt skip, and item 6 cut to 20 bytes as a torn tail; what remains is 1, 3, 4 and 5.
    const std::string legacy = ItemRecord(1, 11, "one") + ItemRecord(2, 12, "two") + DoneRecord(2, 1) +
                               ItemRecord(3, 13, "three") + std::string(40, '\x53') + ItemRecord(4, 14, "four") +
                               ItemRecord(5, 15, "five") + ItemRecord(6, 16, "six").substr(0, 20);
    struct Case {
        const char* name;
        std::string segment;  // left by a conversion a crash cut short
    } cases[] = {
        {"fresh", ""},
        {"interrupted", SegmentHeader(SPOOL_QUEUE_EVENT, 1) + ItemRecord(1, 11, "one") + ItemRecord(3, 13, "three")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::Shell("rm -rf '" + dir + "'");
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        tmp.Write("spool/event.spool", legacy);
        if (!c.segment.empty()) {
            tmp.Write("spool/" + SegmentName("event", 1), c.segment);
        }
        host::LogCapture log;
        FakeTransport core;
        ASSERT_TRUE(core.Init());
        EXPECT_TRUE(log.Contains("Spool file is converted to segments.[file=" + dir + "/event.spool, items=" +
                                     (c.segment.empty() ? "4" : "2") + ", segments=1]",
                                 1));
        EXPECT_EQ(core.EventCounters().corruptSkipped, 1u);
        struct stat st;
        // The single file is gone after the conversion.
        EXPECT_NE(stat((dir + "/event.spool").c_str(), &st), 0);
        core.StopThreads();
        EXPECT_EQ(core.Queued(), (std::vector<std::string>{"event:11:one", "event:13:three", "event:14:four",
                                                           "event:15:five"}));
        core.Stop();
    }
}

// Numbers a spool never gives out do not wrap into done ones: an item at
// the very top is corrupt; one near it is numbered afresh, and what is
// pushed after it comes once, in order, at the next start.
TEST_F(Spooled, SequenceNumbersNeverWrap)
{
    struct Case {
        const char* name;
        uint64_t seq;
        std::vector<std::string> restored;
        uint64_t corrupt;
    } cases[] = {
        {"top of the range", UINT64_MAX, {}, 1},
        {"one below the top", UINT64_MAX - 1, {"event:7:high"}, 0},
        {"half way", 1ULL << 63, {"event:7:high"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::Shell("rm -rf '" + dir + "'");
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        // A hand-made segment 1 holding one item numbered c.seq.
        tmp.Write("spool/" + SegmentName("event", 1), SegmentHeader(SPOOL_QUEUE_EVENT, 1) + ItemRecord(c.seq, 7, "high"));
        std::vector<std::string> expected = c.restored;
        {
            FakeTransport core;
            ASSERT_TRUE(core.Init());
            EXPECT_EQ(core.EventCounters().corruptSkipped, c.corrupt);
            ASSERT_TRUE(core.PushEvent(8, "next"));
            ASSERT_TRUE(core.PushEvent(9, "last"));
            // Stop keeps the item from the file, if it was restored, together with the two new
            // pushes.
            core.Stop();
        }
        expected.push_back("event:8:next");
        expected.push_back("event:9:last");
        // Two starts in a row give the same list, in order, each with no corrupt count.
        for (int start = 0; start < 2; ++start) {
            FakeTransport core;
            ASSERT_TRUE(core.Init());
            EXPECT_EQ(core.EventCounters().corruptSkipped, 0u);
            core.StopThreads();
            EXPECT_EQ(core.Queued(), expected);
            core.Stop();
        }
    }
}

// A spool directory that is another user's link in a shared sticky
// directory is refused, as the kernel's protected-symlinks rule would; the
// same link of our own is followed.
TEST_F(Spooled, ALinkPlantedInASharedDirectoryIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant another user's link";
    }
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string shared = tmp.File("shared");
    const std::string target = tmp.File("target");
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    // A world-writable directory with the sticky bit, holding a link to a private target.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    const std::string link = shared + "/spool";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    host::SetAgentSetting("spooldir", link);
    for (bool planted : {true, false}) {
        SCOPED_TRACE(planted ? "another user's link" : "our own link");
        // lchown changes the link's own owner, not the target's; uid 0 is this test's own user,
        // since it runs as root.
        ASSERT_EQ(lchown(link.c_str(), planted ? nobody->pw_uid : 0, planted ? nobody->pw_gid : 0), 0);
        host::LogCapture log;
        FakeTransport core;
        ASSERT_TRUE(core.Init());
        EXPECT_EQ(core.SpoolOpen(), !planted);
        ASSERT_TRUE(core.PushEvent(1, "e"));
        // A segment appears in the target only when the link was followed.
        EXPECT_EQ(Segments(target, "event").size(), planted ? 0u : 1u);
        if (planted) {
            EXPECT_TRUE(log.Contains("Spool directory is refused, run without a spool.[dir=" + link +
                                         ", reason=symbolic link in a shared directory owned by another user]",
                                     2));
        }
        core.Stop();
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Set under AddressSanitizer or ThreadSanitizer, through the GCC macros or clang's __has_feature.
#define UNDER_A_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UNDER_A_SANITIZER 1
#endif
#endif

uint64_t VirtualMemoryBytes()
{
    std::string status = testsupport::ReadAll("/proc/self/status");
    size_t at = status.find("VmSize:");
    // VmSize is given in kB; the 7 skips "VmSize:", strtoull skips the blanks, and a missing field
    // gives 0.
    return at == std::string::npos ? 0 : strtoull(status.c_str() + at + 7, nullptr, 10) * 1024;
}

// A spool far larger than the process may map loads: the single-file form
// is converted in pieces, and the start reads one segment at a time and
// keeps what the queue holds.
TEST_F(Spooled, ASpoolLargerThanTheAddressSpaceLoads)
{
#ifdef UNDER_A_SANITIZER
    GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than the limit leaves";
#endif
    // A 16 GiB cap never drops here, so drops come only from the queue's capacity.
    host::SetAgentSetting("spoolmaxbytes", std::to_string(1ULL << 34));
    const std::string payload(16 << 10, 'q');
    const int items = 24000;  // about 384 MiB
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    {
        // O_EXCL makes sure a fresh file is written.
        const int fd = open((dir + "/event.spool").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string batch;
        for (int i = 1; i <= items; ++i) {
            batch += ItemRecord(static_cast<uint64_t>(i), static_cast<uint32_t>(i), payload);
            // Written 256 records (about 4 MiB) at a time, so the test never holds the whole file
            // in memory.
            if (i % 256 == 0 || i == items) {
                ASSERT_EQ(write(fd, batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
                batch.clear();
            }
        }
        close(fd);
    }
    // The threadsafe style runs the child in a re-executed binary instead of a plain fork of this
    // threaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = VirtualMemoryBytes() + (192ULL << 20);
            if (setrlimit(RLIMIT_AS, &limit) != 0) {
                // Exit codes 3, 4 and 5 tell which step failed.
                _exit(3);
            }
            FakeTransport core;
            if (!core.Init() || !core.SpoolOpen()) {
                _exit(4);
            }
            const SendCounters counters = core.EventCounters();
            const bool ok = counters.restored == SEND_QUEUE_CAPACITY &&
                            counters.overflowDropped == items - SEND_QUEUE_CAPACITY &&
                            core.EventQueueSize() == SEND_QUEUE_CAPACITY;
            fprintf(stderr, "restored=%llu dropped=%llu\n", static_cast<unsigned long long>(counters.restored),
                    static_cast<unsigned long long>(counters.overflowDropped));
            _exit(ok ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
