// Room membership against the real binary: admission and roles, list
// fragments and hash verification, incremental updates, the reliable sender's
// retransmissions and suspension, and a room that appears between a client's
// join check and its acknowledgement.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "client/test_client.h"
#include "e2e/server_process.h"

using namespace std::chrono_literals;
using ostrel::client::Packet;
using ostrel::client::TestClient;
namespace ptype = ostrel::client::ptype;
using ostrel::e2e::minimalConfig;
using ostrel::e2e::ServerProcess;

namespace {

using Running = ostrel::e2e::ListeningServer;

std::unique_ptr<TestClient> makeClient(const Running& srv, const std::string& host, bool autoAck = true) {
    TestClient::Options o;
    o.bindHost = host;
    o.autoAck = autoAck;
    o.timeout = 10s;
    return std::make_unique<TestClient>("127.0.0.1", srv.port, o);
}

std::string publicKeyText(const TestClient& c) { return ostrel::client::base64Encode(c.ephemeral().publicKey); }

// Written by hand in a fixed field order because the tests compare it with the server's text,
// character by character. The name is not escaped, so it must hold no quotes or backslashes.
std::string userJson(const TestClient& c, const std::string& name, int role) {
    return R"({"uid":)" + std::to_string(c.uid()) + R"(,"username":")" + name + R"(","publicKey":")" +
           publicKeyText(c) + R"(","role":)" + std::to_string(role) + "}";
}

// Gives an empty string when the payload is not a JSON object or holds no string id, so callers
// need not check the packet first.
std::string txOf(const Packet& p) {
    auto j = p.json();
    return j && j->is_object() && (*j)["transactionId"].is_string() ? (*j)["transactionId"].get<std::string>() : "";
}

// `users` joins the accepted fragments in the order they arrived, and the list hash is computed
// over exactly this array. A repeated fragment goes into none of the three members.
struct SyncResult {
    std::vector<Packet> fragments;
    nlohmann::json users = nlohmann::json::array();
    std::vector<Packet> others;  // everything else that arrived meanwhile
};

// Collects LIST_SYNC_FRAGMENTs up to the one marked last (first copies only),
// acknowledging them when the client does not do it itself.
SyncResult receiveList(TestClient& c, bool ackByHand = false) {
    SyncResult r;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto p = c.recvPacket(2s);
        if (!p) continue;
        if (!(p->encrypted && p->type == ptype::ListSyncFragment)) {
            r.others.push_back(*p);
            continue;
        }
        // Comes before the check for repeats on purpose: a repeated fragment is acknowledged too,
        // since the server goes on sending until an acknowledgement arrives.
        if (ackByHand) c.sendAck(txOf(*p));
        if (!p->accepted) continue;  // a repeat
        auto j = p->json();
        r.fragments.push_back(*p);
        for (const auto& u : (*j)["users"]) r.users.push_back(u);
        if ((*j)["isLast"].get<bool>()) break;
    }
    // Also reached when the 20s run out, with whatever came until then and no failure recorded.
    // Callers have to check the fragments themselves.
    return r;
}

// The ordered type keeps uid ahead of clientListHash in the text; plain nlohmann::json would sort
// the keys and put clientListHash first.
void sendHash(TestClient& c, uint8_t type, const std::string& hash) {
    nlohmann::ordered_json p;
    p["uid"] = c.uid();
    p["clientListHash"] = hash;
    c.sendEncrypted(type, p);
}

// Receives the list, proves it and waits for LIST_SYNC_OK.
SyncResult synchronise(TestClient& c, bool ackByHand = false) {
    SyncResult r = receiveList(c, ackByHand);
    // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void. A test
    // that must not go on after a failed synchronisation checks HasFailure() after the call.
    EXPECT_FALSE(r.fragments.empty());
    sendHash(c, ptype::ListSyncHashVerification, ostrel::client::listHash(r.users));
    auto ok = c.waitFor([](const Packet& p) { return p.encrypted && p.type == ptype::ListSyncOk; });
    EXPECT_TRUE(ok.has_value()) << "no LIST_SYNC_OK for uid " << c.uid();
    if (ok) {
        EXPECT_TRUE(ok->payload.empty());
    }
    return r;
}

// Looks only at the user's uid, so an update with any event value matches.
bool isUpdateAbout(const Packet& p, uint16_t uid) {
    if (!(p.encrypted && p.type == ptype::IncrementalUpdate)) return false;
    auto j = p.json();
    return j && (*j)["user"]["uid"] == uid;
}

}  // namespace

TEST(RoomsE2E, FirstJoinerIsAdminAndTheListArrivesInFragmentsOfThree) {
    Running srv;
    std::vector<std::unique_ptr<TestClient>> members;
    // Each member finishes its synchronisation before the next one joins, so every list is taken
    // from a room at rest. Seven members are enough to show two full fragments and a partial one:
    // 3 + 3 + 1.
    for (int i = 1; i <= 7; ++i) {
        members.push_back(makeClient(srv, "127.0.0." + std::to_string(20 + i)));
        auto& c = *members.back();
        ASSERT_TRUE(c.connectAndJoin("user" + std::to_string(i), "seven")) << c.lastError();
        SyncResult r = synchronise(c);
        ASSERT_FALSE(HasFailure()) << srv.sp.describe();
        if (i == 1) {
            ASSERT_EQ(r.fragments.size(), 1u);
            // Compared as text, so field order and spacing count as well. The transaction id is
            // read from the packet itself, as the test cannot know it beforehand.
            EXPECT_EQ(r.fragments[0].text(), R"({"transactionId":")" + txOf(r.fragments[0]) +
                                                 R"(","fragmentId":0,"isLast":true,"users":[)" +
                                                 userJson(c, "user1", 2) + "]}");
        }
        if (i == 2) {
            ASSERT_EQ(r.fragments.size(), 1u);
            // The newcomer is part of its own list, after the member who was there first, and has
            // role 0 where the first joiner has 2.
            EXPECT_EQ(r.fragments[0].text(), R"({"transactionId":")" + txOf(r.fragments[0]) +
                                                 R"(","fragmentId":0,"isLast":true,"users":[)" +
                                                 userJson(*members[0], "user1", 2) + "," + userJson(c, "user2", 0) +
                                                 "]}");
        }
        if (i == 7) {
            ASSERT_EQ(r.fragments.size(), 3u);
            const size_t sizes[] = {3, 3, 1};
            for (size_t f = 0; f < 3; ++f) {
                auto j = *r.fragments[f].json();
                EXPECT_EQ(j["fragmentId"], f);
                EXPECT_EQ(j["isLast"], f == 2);
                EXPECT_EQ(j["users"].size(), sizes[f]);
            }
            ASSERT_EQ(r.users.size(), 7u);
            // The list follows the order of joining: entry k belongs to the client made in round k
            // + 1, and only entry 0 has role 2.
            for (size_t k = 0; k < 7; ++k) {
                EXPECT_EQ(r.users[k]["uid"], members[k]->uid());
                EXPECT_EQ(r.users[k]["role"], k == 0 ? 2 : 0);
            }
        }
    }
}

TEST(RoomsE2E, HashVerificationAnswersMismatchThenMatch) {
    Running srv;
    auto c = makeClient(srv, "127.0.0.31");
    ASSERT_TRUE(c->connectAndJoin("solo", "verify")) << c->lastError();
    SyncResult r = receiveList(*c);
    ASSERT_EQ(r.fragments.size(), 1u);

    sendHash(*c, ptype::ListSyncHashVerification, "00000000000000000000000000000000");
    auto mismatch = c->waitFor([](const Packet& p) { return p.encrypted && p.type == ptype::ListSyncMismatch; });
    ASSERT_TRUE(mismatch.has_value()) << srv.sp.describe();
    EXPECT_TRUE(mismatch->payload.empty());
    // A mismatch starts no synchronisation of its own.
    for (const auto& p : c->drain(1500ms)) EXPECT_NE(p.type, ptype::ListSyncFragment);

    // The users received before the mismatch still serve, because nobody has joined or left since
    // and the list is the same.
    sendHash(*c, ptype::ListSyncHashVerification, ostrel::client::listHash(r.users));
    auto ok = c->waitFor([](const Packet& p) { return p.encrypted && p.type == ptype::ListSyncOk; });
    ASSERT_TRUE(ok.has_value()) << srv.sp.describe();
    // Looks at the server's own output, since the OK packet tells nothing about its pending list.
    // The wait allows for the line showing up after the packet.
    EXPECT_TRUE(srv.sp.waitForOutput("Client removed from pending_client_list.", 5s));

    // A periodic check with the right hash is not answered.
    sendHash(*c, ptype::PeriodicHashCheck, ostrel::client::listHash(r.users));
    // Nothing at all may arrive in these 1.5s, whatever its type; each packet is reported as a
    // failure of its own.
    for (const auto& p : c->drain(1500ms)) ADD_FAILURE() << "unexpected packet type " << int(p.type);
}

TEST(RoomsE2E, SynchronisedMemberHearsOfTheNewcomerAndTheNewcomerNotOfItself) {
    Running srv;
    auto a = makeClient(srv, "127.0.0.41");
    ASSERT_TRUE(a->connectAndJoin("ann", "news")) << a->lastError();
    // Has to be complete before the second client joins, as the test is about what a synchronised
    // member is told.
    synchronise(*a);
    ASSERT_FALSE(HasFailure());

    auto b = makeClient(srv, "127.0.0.42");
    ASSERT_TRUE(b->connectAndJoin("bee", "news")) << b->lastError();
    auto update = a->waitFor([&](const Packet& p) { return isUpdateAbout(p, b->uid()); });
    ASSERT_TRUE(update.has_value()) << srv.sp.describe();
    EXPECT_EQ(update->text(),
              R"({"event":0,"user":)" + userJson(*b, "bee", 0) + R"(,"transactionId":")" + txOf(*update) + R"("})");

    SyncResult rb = synchronise(*b);
    EXPECT_EQ(rb.users.size(), 2u);
    // Packets read between the list fragments and those of the second after LIST_SYNC_OK are
    // searched together, so an update that comes late is caught as well.
    auto after = b->drain(1s);
    rb.others.insert(rb.others.end(), after.begin(), after.end());
    for (const auto& p : rb.others) EXPECT_FALSE(isUpdateAbout(p, b->uid())) << p.text();
}

TEST(RoomsE2E, SilentMemberGetsSixCopiesThenAStaleProbeAndNoUpdatesUntilItResynchronises) {
    Running srv;
    auto probe = makeClient(srv, "127.0.0.50");
    // This client joins no room; it only fetches the server's identity, which the stale probe is
    // expected to carry in base64.
    auto identity = probe->fetchIdentity();
    ASSERT_TRUE(identity.has_value());

    auto a = makeClient(srv, "127.0.0.51", /*autoAck=*/false);
    ASSERT_TRUE(a->connectAndJoin("quiet", "silence")) << a->lastError();
    synchronise(*a, /*ackByHand=*/true);
    ASSERT_FALSE(HasFailure());

    auto b = makeClient(srv, "127.0.0.52");
    ASSERT_TRUE(b->connectAndJoin("loud", "silence")) << b->lastError();
    synchronise(*b);
    ASSERT_FALSE(HasFailure());

    // The announcement of b is never acknowledged: six identical datagrams 3 s
    // apart, then a clear STALE_PROBE. Heartbeats keep a alive meanwhile.
    std::vector<std::pair<std::chrono::steady_clock::time_point, Packet>> copies;
    std::optional<std::chrono::steady_clock::time_point> probeAt;
    std::string probeText;
    auto lastBeat = std::chrono::steady_clock::now();
    // Six copies 3s apart put the last one 15s after the first and the probe at about 18s, so 35s
    // leaves ample room on a slow machine.
    const auto deadline = std::chrono::steady_clock::now() + 35s;
    while (!probeAt && std::chrono::steady_clock::now() < deadline) {
        if (std::chrono::steady_clock::now() - lastBeat > 4s) {
            a->sendEncryptedRaw(ptype::Heartbeat);
            lastBeat = std::chrono::steady_clock::now();
        }
        // Reads in slices of at most 500ms so that the loop gets back to the heartbeat check in
        // time; beats are then about 4 to 4.5s apart.
        auto p = a->recvPacket(500ms);
        if (!p) continue;
        const auto at = std::chrono::steady_clock::now();
        // Repeats are wanted here, so `accepted` is not consulted as it is in receiveList().
        if (isUpdateAbout(*p, b->uid())) copies.emplace_back(at, *p);
        if (!p->encrypted && p->type == ptype::StaleProbe) {
            probeAt = at;
            probeText = std::string(p->raw.begin(), p->raw.end());
        }
    }
    // The first sending and five repeats.
    ASSERT_EQ(copies.size(), 6u) << srv.sp.describe();
    for (size_t i = 1; i < copies.size(); ++i) {
        // The raw datagrams must be equal byte for byte, so a repeat is the stored packet sent
        // again and not the same text encrypted anew.
        EXPECT_EQ(copies[i].second.raw, copies[0].second.raw) << "copy " << i;
        const auto gap = copies[i].first - copies[i - 1].first;
        EXPECT_GT(gap, 2500ms) << "copy " << i;
        EXPECT_LT(gap, 4500ms) << "copy " << i;
    }
    ASSERT_TRUE(probeAt.has_value()) << srv.sp.describe();
    EXPECT_GT(*probeAt - copies.back().first, 2500ms);
    // The first byte of the raw datagram is the packet type, 0x08, and the JSON text follows
    // directly. The escape ends at the brace, which is not a hex digit.
    EXPECT_EQ(probeText, "\x08{\"uid\":" + std::to_string(a->uid()) + ",\"new_identity\":\"" +
                             ostrel::client::base64Encode(*identity) + "\"}");
    EXPECT_TRUE(srv.sp.waitForOutput("DELIVERY ERROR: Client not responding.", 5s));

    // Suspended: a further newcomer is not announced to a.
    auto c = makeClient(srv, "127.0.0.53");
    ASSERT_TRUE(c->connectAndJoin("third", "silence")) << c->lastError();
    // Once b has heard of c, the announcement has demonstrably gone out, and only then does
    // silence at a mean something.
    ASSERT_TRUE(b->waitFor([&](const Packet& p) { return isUpdateAbout(p, c->uid()); }).has_value());
    for (const auto& p : a->drain(1500ms)) EXPECT_FALSE(isUpdateAbout(p, c->uid())) << p.text();

    // A periodic check from the suspended member restarts its synchronisation;
    // once verified it hears of newcomers again.
    sendHash(*a, ptype::PeriodicHashCheck, "stale");
    SyncResult again = synchronise(*a, /*ackByHand=*/true);
    // The members are quiet, loud and third; the client that fetched the identity never joined.
    EXPECT_EQ(again.users.size(), 3u);
    auto d = makeClient(srv, "127.0.0.54");
    ASSERT_TRUE(d->connectAndJoin("fourth", "silence")) << d->lastError();
    auto news = a->waitFor([&](const Packet& p) { return isUpdateAbout(p, d->uid()); });
    ASSERT_TRUE(news.has_value()) << srv.sp.describe();
    a->sendAck(txOf(*news));
}

// A room that comes into being after a client's join check (which found no room
// and so checked no credential) admits that client only with the room's password.
TEST(RoomsE2E, RoomCreatedBetweenJoinCheckAndAcknowledgementRequiresItsPassword) {
    Running srv;
    // Takes the join step by step up to JOIN_ACCEPTED and hands back its transaction id, so that
    // the test decides when the acknowledgement is sent. After a failure the id is empty and the
    // HasFailure() check below stops the test.
    auto joinWithoutAck = [&](TestClient& c, const std::string& name, const std::string& password) {
        EXPECT_TRUE(c.connect()) << c.lastError();
        ostrel::client::JoinRequestFields f;
        f.uid = c.uid();
        f.username = name;
        f.roomName = "race";
        f.roomPassword = password;
        f.transactionId = ostrel::client::randomUuid();
        f.handshakeSessionId = c.pending()->handshakeSessionId;
        c.sendJoinRequest(f);
        auto accepted = c.waitFor(ptype::JoinAccepted);
        EXPECT_TRUE(accepted.has_value());
        return accepted ? txOf(*accepted) : std::string();
    };
    auto intruder = makeClient(srv, "127.0.0.61");
    auto friendly = makeClient(srv, "127.0.0.62");
    // Both requests are accepted although the passwords differ, as there is no room yet to compare
    // them with.
    const std::string intruderTx = joinWithoutAck(*intruder, "intruder", "guess");
    const std::string friendlyTx = joinWithoutAck(*friendly, "friend", "secret");
    ASSERT_FALSE(HasFailure());

    // Asks last but completes its join first, so it creates the room, sets the password and gets
    // role 2.
    auto owner = makeClient(srv, "127.0.0.63");
    ASSERT_TRUE(owner->connectAndJoin("owner", "race", "secret")) << owner->lastError();
    synchronise(*owner);
    ASSERT_FALSE(HasFailure());

    // The password was sent long before; this acknowledgement is what makes the server compare it
    // with the room that now exists.
    intruder->sendAck(intruderTx);
    auto refusal =
        intruder->waitFor([](const Packet& p) { return p.encrypted && p.type == ptype::InvalidPassword; });
    ASSERT_TRUE(refusal.has_value()) << srv.sp.describe();
    EXPECT_EQ(refusal->text(), R"({"reason":"WRONG PASSWORD OR TOKEN"})");

    friendly->sendAck(friendlyTx);
    SyncResult r = synchronise(*friendly);
    // Two users, the owner and the friend: the refused client has left no entry in the list.
    ASSERT_EQ(r.users.size(), 2u);
    for (const auto& u : r.users) EXPECT_EQ(u["role"], u["username"] == "owner" ? 2 : 0) << u.dump();
}
