/*
 * Checks the host service functions the library calls. Agent settings resolve from overrides
 * first, then from the [agent] section of a loaded file, then from built-in defaults. User names
 * are trimmed and file access is tested. The logger hands every record to a capture but writes
 * only those at or above its threshold to its file.
 */
#include <gtest/gtest.h>

#include <string>

#include "host_control.h"
#include "platform/host_services.h"
#include "support/temp_dir.h"

TEST(AgentSettings, OverridesThenFileThenDefaults)
{
    testsupport::TempDir dir;
    // Only the [agent] section counts, so the productname under [other] is ignored, and spaces
    // around the equals sign are trimmed.
    std::string file = dir.Write("agent.ini", "[other]\nproductname=wrong\n[agent]\nproductname = FromFile\n"
                                              "mqproxyip=10.0.0.5\n");
    std::string value;
    ASSERT_TRUE(GetAgentStringConfig("productname", value));
    EXPECT_EQ(value, "zedodozovud") << "built-in default";
    EXPECT_FALSE(GetMqProxyIp(value)) << "no proxy address by default";

    ASSERT_TRUE(host::LoadAgentSettingsFile(file));
    ASSERT_TRUE(GetAgentStringConfig("productname", value));
    EXPECT_EQ(value, "FromFile");
    ASSERT_TRUE(GetMqProxyIp(value));
    EXPECT_EQ(value, "10.0.0.5");
    ASSERT_TRUE(GetAgentStringConfig("producttype", value));
    EXPECT_EQ(value, "hids") << "defaults fill what the file lacks";

    host::SetAgentSetting("productname", "Override");
    // Unsetting an override makes the key read as absent.
    host::UnsetAgentSetting("nodemgrip");
    ASSERT_TRUE(GetAgentStringConfig("productname", value));
    EXPECT_EQ(value, "Override");
    EXPECT_FALSE(GetAgentStringConfig("nodemgrip", value)) << "an unset setting is absent";
    host::ClearAgentSettingOverrides();
    EXPECT_FALSE(host::LoadAgentSettingsFile(dir.File("missing.ini")));
}

TEST(AgentServices, UserNamesAndFiles)
{
    EXPECT_EQ(NormalizeUserName("  root\t"), "root");
    EXPECT_EQ(NormalizeUserName("a b"), "a b");
    EXPECT_EQ(NormalizeUserName("   "), "");

    testsupport::TempDir dir;
    EXPECT_TRUE(AccessFile(dir.Write("f", "x")));
    EXPECT_FALSE(AccessFile(dir.File("missing")));

}

TEST(Logger, CapturesEveryLevelAndWritesFormattedLines)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(host::SetLogFile(dir.File("log")));
    host::SetLogThreshold(1);
    {
        host::LogCapture log;
        // The third argument is the level: level 0 falls below threshold 1, and level 2 is written
        // as ERROR.
        LoggerWriteLog(2, 0, 0, "file", "src/utils/file/x", 7, 0, "debug %d.", 1);
        LoggerWriteLog(2, 0, 2, "basecomm", "src/common/y", 9, 0, "Failed.[v=%s]", "z");
        EXPECT_TRUE(log.Contains("debug 1.", 0)) << "captured below the threshold too";
        EXPECT_EQ(log.Records().at(1).module, "basecomm");
    }
    // Setting an empty path detaches the file; its contents are read and checked after that.
    ASSERT_TRUE(host::SetLogFile(""));
    std::string written = testsupport::ReadAll(dir.File("log"));
    EXPECT_EQ(written.find("debug 1."), std::string::npos) << "below the threshold: not written";
    EXPECT_NE(written.find(" ERROR [basecomm] Failed.[v=z] (src/common/y:9)\n"), std::string::npos) << written;
}
