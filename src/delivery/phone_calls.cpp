/*
 * Answers a member's call-start or call-end request and passes the news on to the room.
 * handleRequest decodes the payload, acknowledges it, applies the rate limit and then spawns one
 * sendNotice task per recipient. Both requests share this path, and a PhoneCallKind chosen from
 * the type byte supplies the notice type and the log texts.
 */
#include "delivery/phone_calls.h"

#include <vector>

#include "crypto/uuid.h"

namespace ostrel {

namespace {

// The values that tell the start and the end notices apart.
struct PhoneCallKind {
    wire::PacketType notice;
    const char* invalid;
    const char* acked;
    const char* attempt;
    const char* failure;
    const char* summary;
};

constexpr PhoneCallKind kCallStart{wire::PacketType::PHONE_CALL_NOTIFY,
                                   "Invalid payload PHONE_CALL",
                                   "ACK sent for PHONE_CALL",
                                   "Attempting to reliably send PHONE_CALL_NOTIFY",
                                   "Failed to deliver PHONE_CALL_NOTIFY",
                                   "Reliable PHONE_CALL_NOTIFY notification distribution initiated"};
constexpr PhoneCallKind kCallEnd{wire::PacketType::PHONE_CALL_END_NOTIFY,
                                 "Invalid payload PHONE_CALL_END",
                                 "ACK sent for PHONE_CALL_END",
                                 "Attempting to reliably send PHONE_CALL_END_NOTIFY",
                                 "Failed to deliver PHONE_CALL_END_NOTIFY",
                                 "Reliable PHONE_CALL_END_NOTIFY notification distribution initiated"};

// The client, kind and payload are taken by value so that the coroutine frame owns them after
// handleRequest has returned. The sender and the logger are references and must outlive the task.
asio::awaitable<void> sendNotice(ReliableSender& reliable, Logger& log, std::shared_ptr<Client> to,
                                 PhoneCallKind kind, wire::PhoneCallNotifyPayload payload) {
    log.debug(kind.attempt, "to", to->Username, "txId", payload.transactionId);
    const bool delivered = co_await reliable.send(to, kind.notice, payload);
    if (!delivered) log.warn(kind.failure, "to", to->Username, "txId", payload.transactionId);
}

}  // namespace

void PhoneCalls::handleRequest(FromMember from, std::span<const uint8_t> pkt,
                               const std::optional<std::string>& roomName) {
    const std::shared_ptr<Client>& client = from.client;
    // The packet must hold at least its type byte. Every type other than PHONE_CALL is handled as
    // a call end.
    const PhoneCallKind& kind = pkt[0] == static_cast<uint8_t>(wire::PacketType::PHONE_CALL) ? kCallStart : kCallEnd;
    auto payload = wire::decodeJson<wire::PhoneCallNotifyPayload>(payloadText(pkt));
    if (!payload) {
        log_.warn(kind.invalid, "from", client->Username, "error", payload.error());
        // No ACK is possible here, since the transaction id it would echo could not be read.
        return;
    }
    wire::AckPayload ack;
    ack.transactionId = payload->transactionId;
    sender_.sendEncrypted(client->Session, client->UID, client->RemoteAddr.load(), wire::PacketType::ACK, ack,
                          crypto::newUuidV4());
    log_.debug(kind.acked, "to", client->Username, "txId", payload->transactionId);

    // Comparing addresses works only while kind is a reference to one of the two constants; a copy
    // would match neither.
    auto& window = &kind == &kCallStart ? client->PhoneCallStarts : client->PhoneCallEnds;
    // Starts and ends have separate windows, so a member who used up its starts can still announce
    // an end.
    if (!window.tryAccept(MonoClock::now(), kPhoneCallWindow)) {
        limited_.fetch_add(1);
        logs_.debounced(LogLevel::Warn, "Phone-call request over the rate limit, no notices sent", "uid",
                        client->UID, "user", client->Username, "limit", kPhoneCallRequestsPerWindow, "per_seconds",
                        kPhoneCallWindow.count());
        return;
    }
    if (!roomName) return;

    // The recipients are the room's registered members other than the sender,
    // as listed in the room's current member snapshot.
    std::vector<std::shared_ptr<Client>> recipients;
    // Without a member snapshot the list stays empty and no task is spawned.
    if (client->RoomMembers) {
        auto snapshot = client->RoomMembers->load();
        for (const auto& c : snapshot->members) {
            if (c->UID != client->UID && c->Registered.load()) recipients.push_back(c);
        }
    }
    for (auto& c : recipients) {
        wire::PhoneCallNotifyPayload p;
        // ReliableSender refuses a transaction id that is still pending, so each recipient needs
        // its own.
        p.transactionId = crypto::newUuidV4();
        p.username = payload->username;
        tasks_.spawn(sendNotice(reliable_, log_, std::move(c), kind, std::move(p)));
    }
    // Logged once the tasks are spawned, not when notices arrive; sendNotice reports each failed
    // delivery.
    log_.info(kind.summary, "from", client->Username, "room", *roomName);
}

}  // namespace ostrel
