// The host stand-in reads its agent settings file with the library's
// configuration reader: the same rules as ReadConfigString, section [agent].
#include <gtest/gtest.h>

#include <string>

#include "host_control.h"
#include "platform/host_services.h"
#include "support/temp_dir.h"

TEST(AgentSettingsFile, FollowsTheConfigurationReader)
{
    struct Case {
        const char* file;
        const char* productname;  // what GetAgentStringConfig gives
    } cases[] = {
        {"[ agent ]\r\nproductname = spaced \r\n", "spaced"},
        {"productname=before-any-header\n[agent]\nx=1\n", "zedodozovud"},
        {"[agent]\nx=1\n[other]\n[agent]\nproductname=second-section\n", "zedodozovud"},
        {"[agent]\n#productname=commented\nproductname=a=b\n", "a=b"},
    };
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        ASSERT_TRUE(host::LoadAgentSettingsFile(dir.Write("agent.ini", c.file)));
        std::string value;
        ASSERT_TRUE(GetAgentStringConfig("productname", value)) << c.file;
        EXPECT_EQ(value, c.productname) << c.file;
    }
}
