#pragma once
// Phone-call notices: the news of a member's call start or end goes to every
// other registered member of its room, one reliable notice per recipient, each
// on a task of its own with its own transaction id.
#include <memory>
#include <optional>
#include <string>

#include "delivery/packet_sender.h"
#include "delivery/reliable_sender.h"
#include "logging/logger.h"
#include "runtime/task_group.h"
#include "session/client.h"

namespace ostrel {

class PhoneCalls {
public:
    PhoneCalls(PacketSender& sender, ReliableSender& reliable, TaskGroup& tasks, Logger& log)
        : sender_(sender), reliable_(reliable), tasks_(tasks), log_(log) {}

    // PHONE_CALL or PHONE_CALL_END from a connected client: ACK, then the
    // notices. roomName is the name of the sender's room, nullopt when the
    // room no longer exists (the ACK still goes out, no notice does).
    void handleRequest(const std::shared_ptr<Client>& client, const uint8_t* pkt, size_t len,
                       const std::optional<std::string>& roomName);

private:
    PacketSender& sender_;
    ReliableSender& reliable_;
    TaskGroup& tasks_;
    Logger& log_;
};

}  // namespace ostrel
