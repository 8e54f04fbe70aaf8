// CKafkaClient, host::EmbeddedKafka and host::SetKafkaClientTimeouts as
// libzedohost.so defines them: each forwards to the Kafka module, which is
// opened from this library's own directory the first time one of them is
// used. Until then, and in a program that never uses one, librdkafka is not
// loaded.
#include <dlfcn.h>

#include <new>
#include <string>

#include "embedded_kafka.h"
#include "host_control.h"
#include "kafka_module.h"
#include "platform/kafka_client.h"

#define MODULE_LOG(level, ...) LoggerWriteLog(2, 0, (level), "kafka", "host/kafka_forwarding", __LINE__, 0, __VA_ARGS__)

namespace host {
namespace {

const char* const KAFKA_MODULE_FILE = "libzedohost_kafka.so";

// <directory of libzedohost.so>/libzedohost_kafka.so
std::string KafkaModulePath()
{
    // dladdr on this function's own address yields the path of the shared object that holds this
    // code. If that fails, the bare file name is returned and dlopen then searches the default
    // library path.
    Dl_info self = {};
    if (dladdr(reinterpret_cast<void*>(&KafkaModulePath), &self) == 0 || self.dli_fname == nullptr) {
        return KAFKA_MODULE_FILE;
    }
    // Example: "/opt/app/lib/libzedohost.so" keeps "/opt/app/lib/" and becomes
    // "/opt/app/lib/libzedohost_kafka.so". A path with no slash falls back to the bare file name.
    std::string path = self.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? KAFKA_MODULE_FILE : path.substr(0, slash + 1) + KAFKA_MODULE_FILE;
}

// module is null exactly when opening failed, and reason then holds the text to report. path is
// set in both cases.
struct LoadedModule {
    const KafkaModule* module = nullptr;
    std::string path;
    std::string reason;
};

// Opens the module once; it stays loaded for the life of the process, since
// librdkafka keeps threads of its own.
LoadedModule OpenKafkaModule()
{
    LoadedModule loaded;
    loaded.path = KafkaModulePath();
    // RTLD_NOW resolves every symbol here, so a library the module needs that is missing fails now
    // rather than at a later call. RTLD_LOCAL keeps the module's symbols from being used to
    // resolve objects loaded after it.
    void* handle = dlopen(loaded.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();  // names the path
        loaded.reason = reason != nullptr ? reason : loaded.path + ": cannot be opened";
        return loaded;
    }
    // dlsym gives null when the entry name is not exported, and the check below then treats the
    // file as no module.
    auto entry = reinterpret_cast<const KafkaModule* (*)()>(dlsym(handle, ZEDO_KAFKA_MODULE_ENTRY));
    const KafkaModule* module = entry != nullptr ? entry() : nullptr;
    // A different version means a different table layout, so no entry of it may be called. The
    // handle is closed because nothing refers to it.
    if (module == nullptr || module->version != KAFKA_MODULE_VERSION) {
        loaded.reason = loaded.path + ": not a Kafka module of this version";
        dlclose(handle);
        return loaded;
    }
    loaded.module = module;
    return loaded;
}

// The module, opened on first use; its failure is logged once.
const LoadedModule& Loaded()
{
    // A function-local static is initialised once even under concurrent first calls, so the module
    // is opened and any failure logged only once. The result is heap-allocated and never freed, so
    // it stays valid while static destructors run.
    static const LoadedModule* loaded = [] {
        auto* result = new LoadedModule(OpenKafkaModule());
        if (result->module == nullptr) {
            MODULE_LOG(2, "Kafka module not loaded.[reason=%s]", result->reason.c_str());
        }
        return result;
    }();
    return *loaded;
}

// Null when the module could not be opened, so every caller must check before calling through the
// table.
const KafkaModule* Module()
{
    return Loaded().module;
}

}  // namespace

void SetKafkaClientTimeouts(int initMs, int messageMs)
{
    // Without the module this call does nothing.
    if (const KafkaModule* module = Module()) {
        module->setClientTimeouts(initMs, messageMs);
    }
}

// ---- EmbeddedKafka ---------------------------------------------------------

struct EmbeddedKafka::Impl {
    const KafkaModule* module = nullptr;
    // The module's own object. It stays null when the module is missing or its allocation failed.
    void* kafka = nullptr;
    // Backs the reference ProxyAddress returns when there is no object, so that reference stays
    // valid after the call.
    std::string empty;
    std::string error;
};

// The missing-module reason takes precedence. Otherwise a null object can only come from the
// module's nothrow allocation, so it is reported as out of memory.
EmbeddedKafka::EmbeddedKafka() : impl(new Impl)
{
    impl->module = Module();
    if (impl->module != nullptr) {
        impl->kafka = impl->module->newEmbeddedKafka();
    }
    if (impl->module == nullptr) {
        impl->error = "cannot load the Kafka module: " + Loaded().reason;
    } else if (impl->kafka == nullptr) {
        impl->error = "out of memory";
    }
}

EmbeddedKafka::~EmbeddedKafka()
{
    // The object is freed through the module, by the same code that allocated it.
    if (impl->kafka != nullptr) {
        impl->module->deleteEmbeddedKafka(impl->kafka);
    }
    delete impl;
}

bool EmbeddedKafka::Start(const std::string& topic, const std::string& proxyAddress, int proxyPort, int brokers)
{
    // This method and those below share one pattern: with no object they report failure (false,
    // empty text or 0) without calling the module.
    return impl->kafka != nullptr && impl->module->start(impl->kafka, topic, proxyAddress, proxyPort, brokers);
}

void EmbeddedKafka::Stop()
{
    if (impl->kafka != nullptr) {
        impl->module->stop(impl->kafka);
    }
}

const std::string& EmbeddedKafka::ProxyAddress() const
{
    // The reference points into the module's object and is valid only while this EmbeddedKafka
    // lives.
    return impl->kafka != nullptr ? impl->module->proxyAddress(impl->kafka) : impl->empty;
}

std::string EmbeddedKafka::BrokerAddress() const
{
    return impl->kafka != nullptr ? impl->module->brokerAddress(impl->kafka) : std::string();
}

const std::string& EmbeddedKafka::Error() const
{
    // Once the object exists its own error text is used. Before that, the text set in the
    // constructor is used.
    return impl->kafka != nullptr ? impl->module->error(impl->kafka) : impl->error;
}

bool EmbeddedKafka::SetBrokerDown(bool down)
{
    return impl->kafka != nullptr && impl->module->setBrokerDown(impl->kafka, down);
}

bool EmbeddedKafka::MoveLeader(int& leader)
{
    // leader is passed by reference, so whatever the module writes to it reaches the caller.
    return impl->kafka != nullptr && impl->module->moveLeader(impl->kafka, leader);
}

bool EmbeddedKafka::FailNextProduces(int error, int count)
{
    return impl->kafka != nullptr && impl->module->failNextProduces(impl->kafka, error, count);
}

bool EmbeddedKafka::ReadTopic(const std::string& topic, std::vector<std::string>& messages, int timeoutMs) const
{
    return impl->kafka != nullptr && impl->module->readTopic(impl->kafka, topic, messages, timeoutMs);
}

size_t EmbeddedKafka::ProxyConnections() const
{
    return impl->kafka != nullptr ? impl->module->proxyConnections(impl->kafka) : 0;
}

bool EmbeddedKafka::Watermarks(const std::string& topic, int64_t& low, int64_t& high, int timeoutMs) const
{
    return impl->kafka != nullptr && impl->module->watermarks(impl->kafka, topic, low, high, timeoutMs);
}

}  // namespace host

// ---- CKafkaClient ------------------------------------------------------------
// impl holds the module's own client; a client whose module could not be
// opened stays empty: initProducer fails and every send is to be retried.

struct CKafkaClient::Impl {
    const host::KafkaModule* module = nullptr;
    void* client = nullptr;
};

// nothrow new keeps construction from throwing, so impl may be null and every method below checks
// it.
CKafkaClient::CKafkaClient(const std::string& host, int port, const std::string& topic)
    : impl(new (std::nothrow) Impl)
{
    if (impl == nullptr) {
        return;
    }
    impl->module = host::Module();
    if (impl->module != nullptr) {
        // Stays null when the module failed to load or its allocation failed.
        impl->client = impl->module->newClient(host, port, topic);
    }
}

CKafkaClient::~CKafkaClient()
{
    if (impl != nullptr && impl->client != nullptr) {
        impl->module->deleteClient(impl->client);
    }
    delete impl;
}

int CKafkaClient::initProducer(const std::map<std::string, std::string>& settings)
{
    if (impl == nullptr || impl->client == nullptr) {
        // Nonzero signals failure; otherwise the module's own result is returned unchanged.
        return 1;
    }
    return impl->module->initProducer(impl->client, settings);
}

int CKafkaClient::sendEvent(const std::string& topic, const std::string& message, int partition,
                            int waitForDelivery)
{
    if (impl == nullptr || impl->client == nullptr) {
        return KAFKA_SEND_RETRY;
    }
    return impl->module->sendEvent(impl->client, topic, message, partition, waitForDelivery);
}

void CKafkaClient::closeProducer()
{
    // Closing a client that has no module object does nothing.
    if (impl != nullptr && impl->client != nullptr) {
        impl->module->closeProducer(impl->client);
    }
}
