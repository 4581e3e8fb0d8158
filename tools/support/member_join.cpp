/*
 * Joins a room with a test client and times two points: when the join is accepted, and when the
 * server confirms the member list. After the handshake and the join, a loop collects list
 * fragments, sends back a hash of the result and waits for the server's verdict. Both times count
 * from before the handshake. A failure is reported as text in the result, not thrown.
 */
#include "tools/support/member_join.h"

#include "tools/support/cli.h"

namespace ostrel::tools {

using namespace client;

TimedJoin joinTimed(TestClient& c, const JoinParams& params) {
    TimedJoin out;
    const uint64_t t0 = monoNs();
    const auto deadline = std::chrono::steady_clock::now() + params.limit;
    auto sinceStart = [t0] { return static_cast<double>(monoNs() - t0) / 1e6; };
    if (!c.connect()) {
        out.error = "handshake: " + c.lastError();
        return out;
    }
    auto joined =
        c.joinRoom(params.username, params.room, params.roomPassword, 6, params.serverPassword, params.token);
    if (!joined) {
        out.error = "join: " + c.lastError();
        return out;
    }
    if (!joined->accepted) {
        out.error = "join refused: " + joined->reason;
        return out;
    }
    // Set before the list transfer, so a result can be accepted and still carry an error when the
    // list is not confirmed.
    out.accepted = true;
    out.acceptedMs = sinceStart();

    // The list arrives in fragments (acknowledged by the client); after the
    // last one the client proves its copy with the list hash.
    nlohmann::json list = nlohmann::json::array();
    auto relevant = [](const Packet& q) {
        return q.encrypted && !q.decryptFailed &&
               (q.type == ptype::JoinAccepted || q.type == ptype::ListSyncFragment || q.type == ptype::ListSyncOk ||
                q.type == ptype::ListSyncMismatch);
    };
    while (std::chrono::steady_clock::now() < deadline) {
        // Each wait gets only the time still left, so a stream of repeats cannot push the deadline
        // back.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto p = c.waitFor(relevant, left);
        if (!p) break;
        if (p->type == ptype::JoinAccepted) {
            // A repeat: the server sends it again until an ACK reaches it.
            if (auto j = p->json(); j && j->is_object()) c.sendAck(j->value("transactionId", std::string()));
            continue;
        }
        if (!p->accepted) continue;  // a repeated fragment, acknowledged already
        if (p->type == ptype::ListSyncOk) {
            out.listed = true;
            out.listedMs = sinceStart();
            return out;
        }
        // The loop goes on after this request, and the same deadline covers the new transfer.
        if (p->type == ptype::ListSyncMismatch) {
            // The list changed during the transfer: ask for it again.
            c.sendEncrypted(ptype::PeriodicHashCheck, {{"uid", c.uid()}, {"clientListHash", "0"}});
            continue;
        }
        auto j = p->json();
        if (!j || !j->is_object()) continue;
        // Fragment 0 starts a new transfer, so users from an earlier attempt are dropped; keeping
        // them would change the hash. A fragment without an id reads as -1 and is appended.
        if (j->value("fragmentId", -1) == 0) list = nlohmann::json::array();
        if (auto users = j->find("users"); users != j->end() && users->is_array()) {
            for (const auto& u : *users) list.push_back(u);
        }
        // The hash covers users in the order they arrived. Success is recorded only when
        // ListSyncOk comes back, not here.
        if (j->value("isLast", false)) {
            c.sendEncrypted(ptype::ListSyncHashVerification, {{"uid", c.uid()}, {"clientListHash", listHash(list)}});
        }
    }
    out.error = "no LIST_SYNC_OK";
    return out;
}

}  // namespace ostrel::tools
