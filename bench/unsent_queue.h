// The send queues with a transport that takes everything and is never
// started: what the benchmarks push stays queued (and spooled).
#ifndef ZEDO_BENCH_UNSENT_QUEUE_H
#define ZEDO_BENCH_UNSENT_QUEUE_H

#include <string>

#include "common/basecomm/common/net_comm_base.h"

class UnsentQueue : public Common::BaseComm::NetCommBase {
public:
    void SendControlMsg(void*, void*) override {}
    bool InitTransport() override { return true; }
    bool StartTransport() override { return true; }
    void StopTransport() override {}
    Common::BaseComm::SendResult SendEvent(const std::string&) override { return Common::BaseComm::SEND_OK; }
    Common::BaseComm::SendResult SendSyslog(const std::string&) override { return Common::BaseComm::SEND_OK; }
};

#endif
