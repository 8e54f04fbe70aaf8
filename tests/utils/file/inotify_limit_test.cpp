/*
 * Tests inotify limits. ScaleInotifyLimit and ParseInotifyLimitText are checked as plain
 * functions. The InotifyFixture tests point SetLimitFromFiles at two files they write, so the
 * kernel values are known; the scaled values then cap the counters behind GetInstance/PutInstance
 * and GetWatch/PutWatch. Watches are capped over all descriptors together and are also counted per
 * descriptor, so PutInstance(fd) can give back that descriptor's watches. A failed SetLimit keeps
 * the earlier limits, and a successful one logs only when a limit changes.
 */
#include "utils/file/inotify_limit.h"

#include <gtest/gtest.h>

#include <string>

#include "host_control.h"
#include "support/temp_dir.h"

namespace {

TEST(InotifyLimitArithmetic, ScalesKernelValueByPercent)
{
    struct Case {
        uint64_t kernel;
        uint32_t percent;
        uint64_t expected;
    } cases[] = {
        {128, 50, 64},
        {8192, 33, 2703},           // multiplied first, then truncated
        {8192, 0, 0},
        {8192, 100, 8192},
        {7, 99, 6},
        {1, 99, 0},
        {4294967295ULL, 100, 4294967295ULL},  // no 32-bit overflow in the product
        {4294967295ULL, 37, 1589137899ULL},
    };
    // Traced: 8192*33 = 270336, and /100 gives 2703; 7*99 = 693 gives 6; 4294967295*37 =
    // 158913789915 gives 1589137899, which only a 64-bit product can reach.
    for (const Case& c : cases) {
        EXPECT_EQ(ScaleInotifyLimit(c.kernel, c.percent), c.expected) << c.kernel << " at " << c.percent << "%";
    }
}

TEST(InotifyLimitArithmetic, ParsesKernelLimitText)
{
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"128\n", true, 128}, {"  8192", true, 8192}, {"65536 trailing", true, 65536},
        {"", false, 0},       {"abc\n", false, 0},    {"\n", false, 0},
    };
    // The text may have leading spaces and anything after the digits. Empty text, a bare line feed
    // or text with no leading digit must fail, and a null pointer fails too.
    for (const Case& c : cases) {
        uint64_t value = 0;
        EXPECT_EQ(ParseInotifyLimitText(c.text, value), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    uint64_t value = 0;
    EXPECT_FALSE(ParseInotifyLimitText(nullptr, value));
}

// Kernel limit files with chosen values, so the limits are known.
class InotifyLimitTest : public ::testing::Test {
protected:
    // Each call rewrites both files in the temporary directory, so one test can give the kernel
    // new values between calls to Set.
    void SetKernel(const std::string& instances, const std::string& watches)
    {
        instancesPath = dir.Write("max_user_instances", instances);
        watchesPath = dir.Write("max_user_watches", watches);
    }
    bool Set(int percent) { return limit.SetLimitFromFiles(percent, instancesPath.c_str(), watchesPath.c_str()); }

    testsupport::TempDir dir;
    std::string instancesPath;
    std::string watchesPath;
    InotifyLimit limit;
};

// With no successful SetLimit, both an instance and a watch are refused.
TEST_F(InotifyLimitTest, RefusesEverythingUntilConfigured)
{
    EXPECT_FALSE(limit.GetInstance());
    EXPECT_FALSE(limit.GetWatch(3));
}

TEST_F(InotifyLimitTest, SetLimitFailuresChangeNothing)
{
    SetKernel("4\n", "6\n");
    // 4*50/100 = 2 instances and 6*50/100 = 3 watches. These are the limits that every failed call
    // below must leave in place.
    ASSERT_TRUE(Set(50));  // 2 instances, 3 watches

    struct Case {
        const char* instances;
        const char* watches;
        int percent;
        const char* message;
    } cases[] = {
        {"4\n", "6\n", 101, "invalid parameter.[percent=101]"},
        {"4\n", "6\n", -1, "invalid parameter.[percent=-1]"},
        {"junk\n", "6\n", 100, "parse max_user_instances failed."},
        {"4\n", "junk\n", 100, "parse max_user_watches failed."},
        {"", "6\n", 100, "read max_user_instances conf failed."},
    };
    for (const Case& c : cases) {
        SetKernel(c.instances, c.watches);
        host::LogCapture log;
        EXPECT_FALSE(Set(c.percent)) << c.message;
        EXPECT_EQ(log.Count(c.message, 2), 1u) << c.message;
        // At percent 100 the files would give limits of 4 and 6, so a "set" record with those
        // values would mean a failed call changed something.
        EXPECT_FALSE(log.Contains("INOTIFY LIMIT IS SET.[newLimitInstances=4 newLimitWatches=6]"));
    }
    // A missing instances file is refused as well.
    EXPECT_FALSE(limit.SetLimitFromFiles(100, dir.File("missing").c_str(), watchesPath.c_str()));

    // Still 2 instances and 3 watches.
    EXPECT_TRUE(limit.GetInstance());
    // Exactly two grants and then a refusal, and below three watches and then a refusal, prove
    // that the limits of 2 and 3 survived.
    EXPECT_TRUE(limit.GetInstance());
    EXPECT_FALSE(limit.GetInstance());
    EXPECT_TRUE(limit.GetWatch(3));
    EXPECT_TRUE(limit.GetWatch(3));
    EXPECT_TRUE(limit.GetWatch(3));
    EXPECT_FALSE(limit.GetWatch(3));
}

TEST_F(InotifyLimitTest, LogsOnlyWhenALimitChanges)
{
    SetKernel("128\n", "8192\n");
    {
        host::LogCapture log;
        // 128*33/100 = 42 instances (4224/100) and 8192*33/100 = 2703 watches, logged once at
        // level 1.
        ASSERT_TRUE(Set(33));
        EXPECT_EQ(log.Count("INOTIFY LIMIT IS SET.[newLimitInstances=42 newLimitWatches=2703]", 1), 1u);
    }
    {
        host::LogCapture log;
        // The same files and percent give the same limits, so nothing is logged.
        ASSERT_TRUE(Set(33));
        EXPECT_EQ(log.Records().size(), 0u);
    }
    // One watch more in the kernel file makes the limit change, so it is logged again.
    SetKernel("128\n", "8193\n");
    {
        host::LogCapture log;
        ASSERT_TRUE(Set(100));
        EXPECT_TRUE(log.Contains("INOTIFY LIMIT IS SET.[newLimitInstances=128 newLimitWatches=8193]", 1));
    }
}

TEST_F(InotifyLimitTest, PercentZeroRefusesEverything)
{
    SetKernel("128\n", "8192\n");
    // Percent 0 gives limits of 0, and each refusal is logged at level 0 with both counts at 0.
    ASSERT_TRUE(Set(0));
    host::LogCapture log;
    EXPECT_FALSE(limit.GetInstance());
    EXPECT_FALSE(limit.GetWatch(3));
    EXPECT_TRUE(log.Contains("INOTIFY GET INSTANCE.[INSTANCE=false currentInstances=0 limitInstances=0]", 0));
    EXPECT_TRUE(log.Contains("INOTIFY GET WATCH.[fd=3 getOk=false currentWatches=0 limitWatches=0]", 0));
}

TEST_F(InotifyLimitTest, InstancesAreGrantedUpToTheLimit)
{
    SetKernel("4\n", "6\n");
    ASSERT_TRUE(Set(50));
    host::LogCapture log;
    EXPECT_TRUE(limit.GetInstance());
    EXPECT_TRUE(limit.GetInstance());
    EXPECT_FALSE(limit.GetInstance());
    limit.PutInstance();
    // Three Gets against a limit of 2 and one Put leave 1 held. This shows that the refused Get
    // added nothing.
    EXPECT_TRUE(log.Contains("INOTIFY PUT INSTANCE.[currentInstances=1 limitInstances=2]", 0));
    EXPECT_TRUE(limit.GetInstance());
    EXPECT_TRUE(log.Contains("INOTIFY GET INSTANCE.[INSTANCE=true currentInstances=2 limitInstances=2]", 0));

    // Give-backs never go below zero.
    limit.PutInstance();
    // Three Puts from 1 held stop at 0, after which two Gets fit again.
    limit.PutInstance();
    limit.PutInstance();
    EXPECT_TRUE(log.Contains("INOTIFY PUT INSTANCE.[currentInstances=0 limitInstances=2]", 0));
    EXPECT_TRUE(limit.GetInstance());
    EXPECT_TRUE(limit.GetInstance());
    EXPECT_FALSE(limit.GetInstance());
}

TEST_F(InotifyLimitTest, WatchesAreCountedOverAllDescriptors)
{
    SetKernel("4\n", "6\n");
    // 6*50/100 = 3 watches in total, whether taken on descriptor 3 or 4.
    ASSERT_TRUE(Set(50));  // 3 watches in total
    EXPECT_TRUE(limit.GetWatch(3));
    EXPECT_TRUE(limit.GetWatch(4));
    EXPECT_TRUE(limit.GetWatch(4));
    EXPECT_FALSE(limit.GetWatch(5));
    host::LogCapture log;
    limit.PutWatch(9);  // a descriptor never seen still gives back one watch
    EXPECT_TRUE(log.Contains("INOTIFY PUT WATCH.[fd=9 currentWatches=2 limitWatches=3]", 0));
    EXPECT_TRUE(limit.GetWatch(5));
    EXPECT_TRUE(log.Contains("INOTIFY GET WATCH.[fd=5 getOk=true currentWatches=3 limitWatches=3]", 0));
}

TEST_F(InotifyLimitTest, PutInstanceWithDescriptorGivesBackItsWatches)
{
    SetKernel("4\n", "20\n");
    // 4*50/100 = 2 instances and 20*50/100 = 10 watches.
    ASSERT_TRUE(Set(50));  // 2 instances, 10 watches
    ASSERT_TRUE(limit.GetInstance());
    ASSERT_TRUE(limit.GetWatch(7));
    ASSERT_TRUE(limit.GetWatch(7));
    ASSERT_TRUE(limit.GetWatch(7));
    ASSERT_TRUE(limit.GetWatch(8));
    limit.PutWatch(7);

    host::LogCapture log;
    // Descriptor 7 took three watches and gave one back, so it holds 2. That gives 4 held - 1 = 3
    // in total, and returning 7's two leaves 1. Its single instance drops to 0. The field names
    // are matched exactly as they are logged.
    limit.PutInstance(7);
    EXPECT_EQ(log.Count("INOTIFY fd watches.[InotifyFd=7 watches=2]", 1), 1u);
    EXPECT_TRUE(log.Contains(
        "INOTIFY PUT INSTANCE.[fd=7 currentInstance=0 limitInstance=2 currentWatche=1 limitWatche=10]", 0));

    // The descriptor is forgotten: a second give-back frees no watch.
    log.Clear();
    // Descriptor 7 is forgotten, so there is no per-descriptor record. The instance count stays at
    // 0 rather than going negative, and the watches stay at 1.
    limit.PutInstance(7);
    EXPECT_FALSE(log.Contains("INOTIFY fd watches.[InotifyFd=7 watches=2]"));
    EXPECT_TRUE(log.Contains(
        "INOTIFY PUT INSTANCE.[fd=7 currentInstance=0 limitInstance=2 currentWatche=1 limitWatche=10]", 0));
}

TEST_F(InotifyLimitTest, LoweringTheLimitKeepsWhatIsHeld)
{
    SetKernel("10\n", "10\n");
    ASSERT_TRUE(Set(50));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(limit.GetWatch(3));
    }
    // 10*20/100 = 2. With 5 held, three Puts leave 2 held, which is still not below the limit, so
    // Get is refused. Only after the fourth Put, with 1 held, is a Get granted.
    ASSERT_TRUE(Set(20));  // 2 watches now, 5 held
    EXPECT_FALSE(limit.GetWatch(3));
    limit.PutWatch(3);
    limit.PutWatch(3);
    limit.PutWatch(3);
    EXPECT_FALSE(limit.GetWatch(3));
    limit.PutWatch(3);
    EXPECT_TRUE(limit.GetWatch(3));
}

// Reads the real kernel files named by the two path macros.
TEST(InotifyLimitKernel, PercentHundredGivesTheKernelValues)
{
    uint64_t instances = 0;
    uint64_t watches = 0;
    ASSERT_TRUE(ParseInotifyLimitText(testsupport::ReadAll(INOTIFY_MAX_USER_INSTANCES_PATH).c_str(), instances));
    ASSERT_TRUE(ParseInotifyLimitText(testsupport::ReadAll(INOTIFY_MAX_USER_WATCHES_PATH).c_str(), watches));
    InotifyLimit limit;
    host::LogCapture log;
    ASSERT_TRUE(limit.SetLimit(100));
    // At percent 100 the logged limits must equal the parsed kernel values, so 100 leaves them
    // unscaled.
    EXPECT_TRUE(log.Contains("INOTIFY LIMIT IS SET.[newLimitInstances=" + std::to_string(instances) +
                                 " newLimitWatches=" + std::to_string(watches) + "]",
                             1));
}

}  // namespace
