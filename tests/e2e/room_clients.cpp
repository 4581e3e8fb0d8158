/*
 * Brings test clients to the point where the server has confirmed their copy of the member list,
 * then lets the traffic caused by joining die down. After the join, one loop gathers list
 * fragments, answers the last with a hash of the gathered users and ends on the server's OK. A
 * mismatch makes it ask for the list again. Settling reads the clients in rounds, because one
 * client's join can still send packets to the others.
 */
#include "e2e/room_clients.h"

namespace ostrel::e2e {

using namespace std::chrono_literals;
using client::Packet;
using client::TestClient;
namespace ptype = client::ptype;

std::unique_ptr<TestClient> joinSynced(uint16_t port, const std::string& name, const std::string& room,
                                       std::chrono::milliseconds bound, std::string& error) {
    TestClient::Options o;
    o.autoAck = true;
    o.timeout = 10s;
    auto c = std::make_unique<TestClient>("127.0.0.1", port, o);
    if (!c->connectAndJoin(name, room)) {
        error = name + ": " + c->lastError();
        return nullptr;
    }
    nlohmann::json list = nlohmann::json::array();
    // The bound starts after the join, so time spent connecting does not count against it.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        auto p = c->waitFor(
            [](const Packet& q) {
                return q.encrypted && !q.decryptFailed &&
                       (q.type == ptype::JoinAccepted || q.type == ptype::ListSyncFragment ||
                        q.type == ptype::ListSyncOk || q.type == ptype::ListSyncMismatch);
            },
            2s);
        if (!p) continue;
        if (p->type == ptype::JoinAccepted) {
            // Our ACK can reach the server before it waits for one; it then
            // repeats JOIN_ACCEPTED, and each repeat is acknowledged.
            if (auto j = p->json()) c->sendAck(j->value("transactionId", std::string()));
            continue;
        }
        if (!p->accepted) continue;  // a repeated fragment, acknowledged already
        if (p->type == ptype::ListSyncOk) return c;
        if (p->type == ptype::ListSyncMismatch) {
            // The list changed during the transfer: ask for a new one.
            c->sendEncrypted(ptype::PeriodicHashCheck, {{"uid", c->uid()}, {"clientListHash", "0"}});
            continue;
        }
        auto j = p->json();
        if (!j) continue;
        // Fragment 0 opens a new transfer, so users gathered before a mismatch are dropped and not
        // hashed a second time.
        if (j->value("fragmentId", -1) == 0) list = nlohmann::json::array();
        for (const auto& u : (*j)["users"]) list.push_back(u);
        if (j->value("isLast", false)) {
            c->sendEncrypted(ptype::ListSyncHashVerification,
                             {{"uid", c->uid()}, {"clientListHash", client::listHash(list)}});
        }
    }
    error = name + ": no LIST_SYNC_OK";
    return nullptr;
}

void settle(const std::vector<TestClient*>& clients, std::chrono::milliseconds quiet) {
    for (int round = 0; round < 20; ++round) {
        bool any = false;
        for (TestClient* m : clients) any |= !m->drain(round == 0 ? 100ms : quiet).empty();
        // Round 0 reads for only 100ms and cannot end the loop; a later round without packets
        // does. After 20 rounds it returns even if packets still come.
        if (!any && round > 0) return;
    }
}

}  // namespace ostrel::e2e
