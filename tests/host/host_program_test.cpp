// A host program's view of the library: it loads libzedodozovud.so by path,
// resolves the ten interface names, publishes through it, and unloads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "embedded_kafka.h"
#include "host_control.h"
#include "support/library_loading.h"
#include "zedodozovud/zedodozovud.h"

namespace {

// The embedded broker is started with this topic and read back from it, and the library's messages
// arrive there.
const std::string kTopic = "topic_tav_nmlog_os";

using testsupport::Symbol;

// Registered for message type 3 while a control message for 3 is sent; if the library calls it,
// the test fails.
void NeverCalled(unsigned int, void*, void*)
{
    ADD_FAILURE() << "a control-message handler was called";
}

TEST(HostProgram, LoadsResolvesPublishesAndUnloads)
{
    host::SetLogThreshold(2);
    host::SetSpeedFactor(50);
    host::EmbeddedKafka kafka;
    ASSERT_TRUE(kafka.Start(kTopic)) << kafka.Error();
    // Set before the library is loaded, so its producer reaches the embedded broker's proxy.
    host::SetAgentSetting("mqproxyip", kafka.ProxyAddress());

    void* library = dlopen(testsupport::LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();

    auto init = Symbol<decltype(&BaseCommInit)>(library, "BaseCommInit");
    auto start = Symbol<decltype(&BaseCommStart)>(library, "BaseCommStart");
    auto stop = Symbol<decltype(&BaseCommStop)>(library, "BaseCommStop");
    auto pushEvent = Symbol<decltype(&PushEventToSendQueue)>(library, "PushEventToSendQueue");
    auto pushLimited = Symbol<decltype(&PushMinuteLimitEventToSendQueue)>(library, "PushMinuteLimitEventToSendQueue");
    auto pushSyslog = Symbol<decltype(&PushSyslogToSendQueue)>(library, "PushSyslogToSendQueue");
    auto heartbeat = Symbol<decltype(&SyncHeartBeatStatus)>(library, "SyncHeartBeatStatus");
    auto control = Symbol<decltype(&SendControlMsg)>(library, "SendControlMsg");
    // These two have C++ linkage, so they are looked up by their mangled names, which encode the
    // parameter types; a change to either signature breaks the lookup.
    auto registerHandler = Symbol<void (*)(unsigned int, ZedoControlMsgHandler, void*)>(
        library, "_Z25RegisterControlMsgHandlerjPFvjPvS_ES_");
    auto unregisterHandler =
        Symbol<void (*)(unsigned int, ZedoControlMsgHandler)>(library, "_Z27UnregisterControlMsgHandlerjPFvjPvS_E");
    for (void* resolved : {reinterpret_cast<void*>(init), reinterpret_cast<void*>(start),
                           reinterpret_cast<void*>(stop), reinterpret_cast<void*>(pushEvent),
                           reinterpret_cast<void*>(pushLimited), reinterpret_cast<void*>(pushSyslog),
                           reinterpret_cast<void*>(heartbeat), reinterpret_cast<void*>(control),
                           reinterpret_cast<void*>(registerHandler), reinterpret_cast<void*>(unregisterHandler)}) {
        ASSERT_NE(resolved, nullptr);
    }
    // The header's declarations are these very names.
    EXPECT_EQ(dlsym(library, "PushSyslogToSendQueue"), reinterpret_cast<void*>(pushSyslog));

    // Before init the queues are unsized, so a push is refused.
    EXPECT_FALSE(pushSyslog("before init"));
    ASSERT_TRUE(init());
    registerHandler(3, NeverCalled, nullptr);
    control(reinterpret_cast<void*>(3), nullptr);
    heartbeat();
    unregisterHandler(3, NeverCalled);

    const std::string event =
        R"({"eventType":"webshell","eventTime":"2024-05-06T07:10:11Z","eventContent":{"path":"/w.php","context":"x"}})";
    // Three messages should reach the topic: this event, the first limited push and the syslog
    // line; the repeated limited push is dropped.
    ASSERT_TRUE(pushEvent(1, event));
    pushLimited(2, event);  // first of its content: let through
    pushLimited(3, event);  // repeat within the minute: dropped
    ASSERT_TRUE(pushSyslog("syslog from the host"));
    // The capture begins before start so that the producer's init message is seen.
    host::LogCapture log;
    ASSERT_TRUE(start());

    // Polls the topic every 100 ms for up to 30 s until all three messages have arrived.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> messages;
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(kafka.ReadTopic(kTopic, messages));
        if (messages.size() >= 3) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop();
    EXPECT_EQ(dlclose(library), 0);

    // Read again after stop and unload: exactly three proves the dropped repeat was never sent
    // late.
    ASSERT_TRUE(kafka.ReadTopic(kTopic, messages));
    ASSERT_EQ(messages.size(), 3u);
    size_t envelopes = 0;
    for (const std::string& m : messages) {
        envelopes += m.find("\"Webshell attack\"") != std::string::npos;
    }
    // The two events go out wrapped in an envelope naming the attack; the syslog line is published
    // as given.
    EXPECT_EQ(envelopes, 2u);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "syslog from the host"), messages.end());
    EXPECT_TRUE(log.Contains("Init kafka producer success.", 1));
    // Removes the proxy override and resets the speed factor so later tests start from the
    // defaults.
    host::ClearAgentSettingOverrides();
    host::SetSpeedFactor(1);
}

}  // namespace
