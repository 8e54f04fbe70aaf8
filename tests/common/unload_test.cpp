// A host loads and unloads the library many times in one process: after
// BaseCommStop and dlclose nothing of it may stay mapped (a thread-local
// object with a destructor in a host thread, or a unique symbol, would pin
// it), and the next load starts from the beginning.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "host_control.h"
#include "support/library_loading.h"
#include "zedodozovud/zedodozovud.h"

namespace {

using testsupport::LibraryPath;
using testsupport::StillLoaded;
using testsupport::Symbol;

TEST(Unloading, StopAndDlcloseUnmapTheLibraryAndAFreshLoadStartsClean)
{
    host::SetLogThreshold(3);
    host::SetSpeedFactor(1000);
    const std::string event =
        R"({"eventType":"webshell","eventTime":"2024-05-06T07:10:11Z","eventContent":{"path":"/w.php","context":"x"}})";
    struct Round {
        const char* name;
        bool start;  // a start that fails for want of a proxy: the threads ran, then stopped
    };
    const Round rounds[] = {{"init, push, stop", false}, {"again", false}, {"with threads", true}, {"after", false}};
    host::UnsetAgentSetting("mqproxyip");
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        ASSERT_FALSE(StillLoaded());
        void* library = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto init = Symbol<decltype(&BaseCommInit)>(library, "BaseCommInit");
        auto start = Symbol<decltype(&BaseCommStart)>(library, "BaseCommStart");
        auto stop = Symbol<decltype(&BaseCommStop)>(library, "BaseCommStop");
        auto pushLimited =
            Symbol<decltype(&PushMinuteLimitEventToSendQueue)>(library, "PushMinuteLimitEventToSendQueue");
        auto pushSyslog = Symbol<decltype(&PushSyslogToSendQueue)>(library, "PushSyslogToSendQueue");
        ASSERT_TRUE(init && start && stop && pushLimited && pushSyslog);

        EXPECT_FALSE(pushSyslog("before init")) << "the queues of an earlier load are still sized";
        ASSERT_TRUE(init());
        pushLimited(1, event);
        EXPECT_TRUE(pushSyslog("after init"));
        if (round.start) {
            EXPECT_FALSE(start());
        }
        stop();
        EXPECT_EQ(dlclose(library), 0);
        EXPECT_FALSE(StillLoaded()) << "dlclose left the library mapped";
    }
    host::ClearAgentSettingOverrides();
    host::SetSpeedFactor(1);
    host::SetLogThreshold(1);
}

}  // namespace
