// The example host's CKafkaClient: instead of a broker, it appends every
// message as one line to a file (example::SetTopicFile), flushed before
// sendEvent returns, which is this client's delivery acknowledgement.
//
// The class keeps the layout the library was built with: the virtual table
// and the one pointer impl; everything else lives behind impl.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <zedodozovud/host_services.h>

#include "example_host.h"

#define CLIENT_LOG(level, ...) LoggerWriteLog(2, 0, (level), "kafka", "examples/host/file_kafka_client", __LINE__, 0, __VA_ARGS__)

namespace {

// A message longer than this can never be written: it is refused for good,
// as a broker refuses a message above its size limit.
constexpr size_t MAX_MESSAGE_BYTES = 1024 * 1024;

std::mutex g_topicFileMutex;
std::string g_topicFile;

}  // namespace

void example::SetTopicFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_topicFileMutex);
    g_topicFile = path;
}

static_assert(sizeof(CKafkaClient) == 2 * sizeof(void*), "CKafkaClient is a virtual table pointer and impl");

struct CKafkaClient::Impl {
    std::string path;
    std::mutex mutex;  // sendEvent comes from two sending threads at once
    FILE* file = nullptr;
};

CKafkaClient::CKafkaClient(const std::string&, int, const std::string&) : impl(new (std::nothrow) Impl)
{
    if (impl != nullptr) {
        std::lock_guard<std::mutex> lock(g_topicFileMutex);
        impl->path = g_topicFile;
    }
}

CKafkaClient::~CKafkaClient()
{
    closeProducer();
    delete impl;
}

int CKafkaClient::initProducer(const std::map<std::string, std::string>&)
{
    if (impl == nullptr) {
        return 1;
    }
    std::lock_guard<std::mutex> lock(impl->mutex);
    if (impl->file == nullptr) {
        impl->file = fopen(impl->path.c_str(), "ae");
    }
    if (impl->file == nullptr) {
        CLIENT_LOG(2, "Cannot open the topic file.[path=%s, reason=%s]", impl->path.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}

int CKafkaClient::sendEvent(const std::string&, const std::string& message, int, int)
{
    if (impl == nullptr) {
        return KAFKA_SEND_RETRY;
    }
    if (message.size() > MAX_MESSAGE_BYTES) {
        return KAFKA_SEND_REFUSED;
    }
    std::lock_guard<std::mutex> lock(impl->mutex);
    if (impl->file == nullptr) {
        return KAFKA_SEND_RETRY;
    }
    // A write that fails (a full disk) may succeed later.
    if (fwrite(message.data(), 1, message.size(), impl->file) != message.size() || fputc('\n', impl->file) == EOF ||
        fflush(impl->file) != 0) {
        clearerr(impl->file);
        return KAFKA_SEND_RETRY;
    }
    return KAFKA_SEND_OK;
}

void CKafkaClient::closeProducer()
{
    if (impl == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(impl->mutex);
    if (impl->file != nullptr) {
        fclose(impl->file);
        impl->file = nullptr;
    }
}
