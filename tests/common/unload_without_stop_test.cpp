// A host that unloads the library after BaseCommStart but forgets
// BaseCommStop: the library stops its own threads and task at unload, says
// the stop was missing, and is gone afterwards. With the stop, unload says
// nothing. Both against a running producer, so the sending threads are busy.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "embedded_kafka.h"
#include "host_control.h"
#include "support/library_loading.h"
#include "zedodozovud/zedodozovud.h"

namespace {

const char* const kMissingStop = "Unloaded without BaseCommStop, stopping the library now.";
using testsupport::LibraryPath;
using testsupport::StillLoaded;
using testsupport::Symbol;

TEST(UnloadWithoutStop, StopsTheThreadsAndTheTaskAndSaysTheStopWasMissing)
{
    host::SetLogThreshold(1);
    host::SetSpeedFactor(50);
    host::SetKafkaClientTimeouts(1500, 1500);
    host::EmbeddedKafka kafka;
    ASSERT_TRUE(kafka.Start("topic_tav_nmlog_os")) << kafka.Error();
    host::SetAgentSetting("mqproxyip", kafka.ProxyAddress());

    struct Case {
        const char* name;
        bool stop;
        size_t missingStopLines;
    };
    const Case cases[] = {{"stop forgotten", false, 1}, {"stopped", true, 0}, {"forgotten again", false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(StillLoaded());
        host::LogCapture log;
        void* library = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto init = Symbol<decltype(&BaseCommInit)>(library, "BaseCommInit");
        auto start = Symbol<decltype(&BaseCommStart)>(library, "BaseCommStart");
        auto stop = Symbol<decltype(&BaseCommStop)>(library, "BaseCommStop");
        auto pushSyslog = Symbol<decltype(&PushSyslogToSendQueue)>(library, "PushSyslogToSendQueue");
        ASSERT_TRUE(init && start && stop && pushSyslog);

        ASSERT_TRUE(init());
        ASSERT_TRUE(start());
        EXPECT_EQ(host::RegisteredTaskCount(), 1u);
        for (int i = 0; i < 50; ++i) {
            EXPECT_TRUE(pushSyslog("line " + std::to_string(i)));
        }
        if (c.stop) {
            stop();
        }
        EXPECT_EQ(dlclose(library), 0);
        EXPECT_FALSE(StillLoaded()) << "dlclose left the library mapped";
        EXPECT_EQ(log.Count(kMissingStop, 2), c.missingStopLines);
        EXPECT_EQ(host::RegisteredTaskCount(), 0u) << "the periodic task outlived the library";
    }
    host::ClearAgentSettingOverrides();
    host::SetKafkaClientTimeouts(0, 0);
    host::SetSpeedFactor(1);
}

}  // namespace
