// Membership life against the real binary: departures and time-outs, kicks
// and roles through room management, sender-key inboxes, share tokens,
// phone-call notices and the deletion of empty rooms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "client/test_client.h"
#include "e2e/server_process.h"

using namespace std::chrono_literals;
using ostrel::client::Packet;
using ostrel::client::TestClient;
namespace ptype = ostrel::client::ptype;
using ostrel::e2e::minimalConfig;
using ostrel::e2e::ServerProcess;
using Json = nlohmann::json;

namespace {

// The list hash these tests expect for an inbox without keys, both one that a removal has emptied
// (version 2) and one that never received a deposit (version 0).
constexpr const char* kEmptyHash = "d41d8cd98f00b204e9800998ecf8427e";

// A test member: a TestClient that acknowledges reliable packets as it reads
// them and keeps every packet it has read until a test takes it.
class Member {
public:
    // Each member binds its own loopback address, so hostIndex has to differ between members of
    // one test. The client is built in the body because its options must be filled in first.
    Member(uint16_t port, int hostIndex, std::string name) : name_(std::move(name)) {
        TestClient::Options o;
        o.bindHost = "127.0.0." + std::to_string(hostIndex);
        o.autoAck = true;
        o.timeout = 10s;
        c_ = std::make_unique<TestClient>("127.0.0.1", port, o);
    }

    // Connects and sends the join; true when JOIN_ACCEPTED came.
    bool join(const std::string& room, const std::string& password = "", const std::string& token = "") {
        if (!c_->connect()) return false;
        // The outcome is kept for refusals as well, so a test can look at the packet type that
        // turned the member away. When connect() fails, outcome_ stays as it was.
        auto r = c_->joinRoom(name_, room, password, 6, "", token);
        outcome_ = r;
        return r && r->accepted;
    }
    // Receives the list fragments and proves the list hash.
    bool sync() {
        // The list may span several fragments. Users are gathered across them until one carries
        // isLast, because the hash sent back covers the whole list and not a single fragment.
        Json users = Json::array();
        for (;;) {
            auto p = expect(ptype::ListSyncFragment, 10s);
            if (!p) return false;
            Json j = *p->json();
            for (auto& u : j["users"]) users.push_back(u);
            if (j["isLast"].get<bool>()) break;
        }
        send(ptype::ListSyncHashVerification, {{"uid", uid()}, {"clientListHash", ostrel::client::listHash(users)}});
        return expect(ptype::ListSyncOk, 10s).has_value();
    }
    bool joinAndSync(const std::string& room, const std::string& password = "") {
        // sync() runs only after an accepted join; a refused member would otherwise wait 10 s for
        // a list fragment.
        return join(room, password) && sync();
    }

    void send(uint8_t type, const nlohmann::ordered_json& payload) { c_->sendEncrypted(type, payload); }
    void sendEmpty(uint8_t type) { c_->sendEncryptedRaw(type); }

    // Reads whatever has arrived into the backlog (acknowledging reliable packets).
    void pump() {
        while (auto p = c_->recvPacket(0ms)) backlog_.push_back(std::move(*p));
    }
    // The first packet (backlog first) that matches; read packets that do not match stay in the backlog.
    std::optional<Packet> expect(const std::function<bool(const Packet&)>& pred,
                                 std::chrono::milliseconds limit = 10s) {
        // The backlog is searched oldest first, so two matching packets are handed out in the
        // order they were read. Only the match is removed, and the rest keep their places for
        // later calls.
        for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
            if (pred(*it)) {
                // The packet is moved out before erase(), which destroys the element that the
                // iterator points to.
                Packet p = std::move(*it);
                backlog_.erase(it);
                return p;
            }
        }
        // The limit covers the whole wait, not each packet: unrelated traffic cannot extend it,
        // because the time left is worked out again before every read.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The cast drops fractions, so 0.4 ms left becomes 0, and the value can turn negative
            // if the deadline passes after the loop test. The floor of 1 ms keeps the argument
            // positive.
            auto p = c_->recvPacket(std::max(left, 1ms));
            if (!p) break;
            if (pred(*p)) return p;
            // Packets nobody asked for yet go to the end in reading order. Tests can therefore
            // wait for notices in a different order from the one in which they arrived.
            backlog_.push_back(std::move(*p));
        }
        return std::nullopt;
    }
    std::optional<Packet> expect(uint8_t type, std::chrono::milliseconds limit = 10s) {
        // A packet that arrived in clear or failed to decrypt does not match, whatever its type
        // says; it stays in the backlog.
        return expect([type](const Packet& p) { return p.encrypted && !p.decryptFailed && p.type == type; }, limit);
    }
    // An INCREMENTAL_UPDATE with this event about this UID (and role, when given).
    std::optional<Packet> expectUpdate(int event, uint16_t about, std::optional<int> role = {}) {
        // In these tests event 1 is a leave and event 2 a role change. An update that has the
        // right event and UID but another role is left in the backlog, which lets a caller pick a
        // promotion and a demotion of the same member apart.
        return expect([&](const Packet& p) {
            if (!p.encrypted || p.type != ptype::IncrementalUpdate) return false;
            auto j = p.json();
            return j && (*j)["event"] == event && (*j)["user"]["uid"] == about &&
                   (!role || (*j)["user"]["role"] == *role);
        });
    }
    // Counts only packets that were read and not yet taken by expect(). To show that something did
    // not arrive, call pump() first, or packets still waiting on the socket are missed.
    size_t countInBacklog(uint8_t type) const {
        return static_cast<size_t>(
            std::count_if(backlog_.begin(), backlog_.end(), [type](const Packet& p) { return p.type == type; }));
    }

    uint16_t uid() const { return c_->uid(); }
    const std::string& name() const { return name_; }
    const std::optional<ostrel::client::JoinOutcome>& outcome() const { return outcome_; }
    TestClient& client() { return *c_; }

private:
    std::string name_;
    std::unique_ptr<TestClient> c_;
    // Packets read but not yet taken, oldest first. pump() and expect() append to it and expect()
    // removes single matches.
    std::deque<Packet> backlog_;
    std::optional<ostrel::client::JoinOutcome> outcome_;
};

// The server picks the IDs of its own notices, so a test reads the ID from the packet and puts it
// into the expected text. Everything else in the payload can then be compared exactly, field order
// included. The payload must be JSON with a string transactionId.
std::string txOf(const Packet& p) { return (*p.json())["transactionId"].get<std::string>(); }

// GoogleTest builds a new fixture for each test, so every test has its own server process, port
// and member numbering, and no rooms or UIDs carry over.
class MembershipE2E : public ::testing::Test {
protected:
    void startServer(const std::string& config) {
        sp.writeConfig(config);
        sp.start();
        ASSERT_TRUE(sp.waitUntilServing(port, 20s)) << sp.describe();
    }
    void startServer() { startServer(minimalConfig(port)); }

    std::unique_ptr<Member> member(const std::string& name) {
        return std::make_unique<Member>(port, 10 + nextHost++, name);
    }

    ServerProcess sp;
    uint16_t port = ServerProcess::freeUdpPort();
    int nextHost = 0;
};

// ---- departure ------------------------------------------------------------------

TEST_F(MembershipE2E, DisconnectAnnouncesTheLeaveAndRemovesTheLeaversKeys) {
    startServer();
    auto ann = member("ann");
    auto bob = member("bob");
    auto cy = member("cy");
    ASSERT_TRUE(ann->joinAndSync("hall")) << sp.describe();
    ASSERT_TRUE(bob->joinAndSync("hall")) << sp.describe();
    ASSERT_TRUE(cy->joinAndSync("hall")) << sp.describe();
    // Saved while bob is connected, since the notices that follow his departure are matched
    // against this UID.
    const uint16_t b = bob->uid();

    // Only ann gets a key from bob. cy is in the same room without one, which separates the
    // removal notice, meant for holders of a key, from the leave, which both must see.
    bob->send(ptype::SendEncryptedSenderKey, {{"fromUid", b}, {"toUid", ann->uid()}, {"encryptedKey", "kB"}});
    auto add = ann->expect(ptype::InboxAddNotify);
    ASSERT_TRUE(add) << sp.describe();
    // With a single entry the hashed text is the decimal UID directly followed by the key: a UID
    // of 7 would give "7kB".
    const std::string addHash = ostrel::client::md5Hex(std::to_string(b) + "kB");
    EXPECT_EQ(add->text(), R"({"transactionId":")" + txOf(*add) + R"(","newEntry":{"fromUid":)" + std::to_string(b) +
                               R"(,"encryptedKey":"kB"},"newListVersion":1,"newListHash":")" + addHash + R"("})");

    bob->sendEmpty(ptype::Disconnect);

    // The removal is awaited before the leave, but the test does not depend on that order: a leave
    // that came first waits in the backlog. The deposit made version 1, so taking the key out
    // makes version 2 of an inbox that is empty again.
    auto removed = ann->expect(ptype::InboxRemoveNotify);
    ASSERT_TRUE(removed) << sp.describe();
    EXPECT_EQ(removed->text(), R"({"transactionId":")" + txOf(*removed) + R"(","fromUidToRemove":)" +
                                   std::to_string(b) + R"(,"newListVersion":2,"newListHash":")" + kEmptyHash +
                                   R"("})");
    for (Member* m : {ann.get(), cy.get()}) {
        SCOPED_TRACE(m->name());
        auto left = m->expectUpdate(1, b);
        ASSERT_TRUE(left) << sp.describe();
        EXPECT_EQ(left->text(), R"({"event":1,"user":{"uid":)" + std::to_string(b) +
                                    R"(,"username":"bob","role":0},"transactionId":")" + txOf(*left) + R"("})");
    }
    // cy held no key of bob's: no removal notice for it.
    cy->pump();
    // cy has already seen bob leave at this point, so the count is taken after the departure was
    // announced and not before the server acted on it.
    EXPECT_EQ(cy->countInBacklog(ptype::InboxRemoveNotify), 0u);
    EXPECT_TRUE(sp.waitForOutput("Client disconnected username=bob reason=Disconnection upon customer request", 5s));
}

TEST_F(MembershipE2E, ASilentClientIsDroppedAfterTheTimeout) {
    std::string cfg = minimalConfig(port);
    const std::string timeouts = R"("clientCheckInterval": 5, "clientTimeout": 30)";
    // The test relies on the exact text of the default settings. Without this check a changed
    // default would make replace() throw on npos instead of giving a readable failure.
    ASSERT_NE(cfg.find(timeouts), std::string::npos);
    // The time-out drops from 30 s to 3 s and the check interval from 5 s to 1 s, so the drop fits
    // well inside the 20 s allowed below.
    cfg.replace(cfg.find(timeouts), timeouts.size(), R"("clientCheckInterval": 1, "clientTimeout": 3)");
    startServer(cfg);

    auto ann = member("ann");
    auto bob = member("bob");
    ASSERT_TRUE(ann->joinAndSync("quiet")) << sp.describe();
    ASSERT_TRUE(bob->joinAndSync("quiet")) << sp.describe();
    const auto bobLastSent = std::chrono::steady_clock::now();

    // ann keeps talking, bob says nothing more.
    std::optional<Packet> left;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!left && std::chrono::steady_clock::now() < deadline) {
        ann->sendEmpty(ptype::Heartbeat);
        // The wait is kept to 300 ms so that ann's next heartbeat goes out long before her own 3 s
        // run out. expectUpdate() would not do here: it can wait 10 s without sending a heartbeat.
        left = ann->expect(
            [&](const Packet& p) {
                auto j = p.type == ptype::IncrementalUpdate ? p.json() : std::nullopt;
                return j && (*j)["event"] == 1 && (*j)["user"]["uid"] == bob->uid();
            },
            300ms);
    }
    ASSERT_TRUE(left) << sp.describe();
    // The lower bound shows that bob was not dropped before the configured time-out had passed.
    EXPECT_GE(std::chrono::steady_clock::now() - bobLastSent, 3s);
    EXPECT_TRUE(sp.waitForOutput("Client disconnected username=bob reason=Timeout", 5s));
    // ann is still connected.
    ann->sendEmpty(ptype::Heartbeat);
    EXPECT_TRUE(ann->expect(ptype::HeartbeatAck, 5s));
    EXPECT_EQ(sp.stdoutText().find("Client disconnected username=ann"), std::string::npos);
}

// ---- room management ----------------------------------------------------------------

TEST_F(MembershipE2E, KicksAndRoleChangesThroughRoomManagement) {
    startServer();
    auto ann = member("ann");  // creates the room: admin
    auto bob = member("bob");
    auto cy = member("cy");
    auto dee = member("dee");  // another room
    // ann has to join first, because creating the room is what makes her its admin; bob and cy
    // enter with role 0.
    ASSERT_TRUE(ann->joinAndSync("ops")) << sp.describe();
    ASSERT_TRUE(bob->joinAndSync("ops")) << sp.describe();
    ASSERT_TRUE(cy->joinAndSync("ops")) << sp.describe();
    ASSERT_TRUE(dee->joinAndSync("elsewhere")) << sp.describe();

    auto manage = [&](Member& from, const std::string& tx, const std::string& action, uint16_t target) {
        from.send(ptype::RoomManagement, {{"transactionId", tx}, {"action", action}, {"targetUid", target}});
        // The acknowledgement echoes the request's ID and also comes for commands that are
        // refused, as rm-1 and rm-2 show. It proves receipt only, so the effect of each command is
        // checked separately.
        auto ack = from.expect(ptype::Ack);
        ASSERT_TRUE(ack) << sp.describe();
        EXPECT_EQ(ack->text(), R"({"transactionId":")" + tx + R"("})");
    };

    // A member of role 0 cannot kick; an admin cannot reach into another room.
    manage(*bob, "rm-1", "kick", cy->uid());
    manage(*ann, "rm-2", "kick", dee->uid());

    // Promotion reaches every synchronised member, the subject included.
    manage(*ann, "rm-3", "promote_admin", bob->uid());
    for (Member* m : {ann.get(), bob.get(), cy.get()}) {
        SCOPED_TRACE(m->name());
        // Role 2 is the admin role and 0 that of an ordinary member. Asking for the role as well
        // as the event makes sure that this update is the promotion.
        auto up = m->expectUpdate(2, bob->uid(), 2);
        ASSERT_TRUE(up) << sp.describe();
        EXPECT_EQ((*up->json())["user"]["username"], "bob");
    }

    // The new admin kicks the other admin.
    manage(*bob, "rm-4", "kick", ann->uid());
    // A kicked client is told through an INVALID_PASSWORD packet whose reason names the kick, so
    // the same type serves for refused joins and for kicks.
    auto notice = ann->expect(ptype::InvalidPassword);
    ASSERT_TRUE(notice) << sp.describe();
    EXPECT_EQ(notice->text(), R"({"reason":"Kicked by room admin"})");
    for (Member* m : {bob.get(), cy.get()}) {
        SCOPED_TRACE(m->name());
        EXPECT_TRUE(m->expectUpdate(1, ann->uid())) << sp.describe();
    }
    EXPECT_TRUE(sp.waitForOutput("Client disconnected username=ann reason=Kicked: Kicked by room admin", 5s));

    // Promote and demote cy: two role changes, seen by bob and cy.
    manage(*bob, "rm-5", "promote_admin", cy->uid());
    manage(*bob, "rm-6", "demote_admin", cy->uid());
    // Both commands were acknowledged before any update is looked at. The role argument tells the
    // two updates apart, first 2 and then 0.
    for (Member* m : {bob.get(), cy.get()}) {
        SCOPED_TRACE(m->name());
        EXPECT_TRUE(m->expectUpdate(2, cy->uid(), 2)) << sp.describe();
        EXPECT_TRUE(m->expectUpdate(2, cy->uid(), 0)) << sp.describe();
    }

    // Nobody else was kicked, and the other room heard nothing.
    const std::string out = sp.stdoutText();
    // This is where the refusals of rm-1 and rm-2 are proved. Both were sent before ann's kick,
    // whose log line has already been waited for.
    EXPECT_EQ(out.find("Kicking a client from the server user=cy"), std::string::npos);
    EXPECT_EQ(out.find("Kicking a client from the server user=dee"), std::string::npos);
    cy->pump();
    dee->pump();
    EXPECT_EQ(cy->countInBacklog(ptype::InvalidPassword), 0u);
    EXPECT_EQ(dee->countInBacklog(ptype::InvalidPassword), 0u);
    EXPECT_EQ(dee->countInBacklog(ptype::IncrementalUpdate), 0u);
}

// ---- sender-key inboxes ----------------------------------------------------------------

TEST_F(MembershipE2E, InboxDepositsNoticesVerificationAndFullSync) {
    startServer();
    std::vector<std::unique_ptr<Member>> m;
    // The joining order fixes the order of the UIDs, on which the expected inbox order and the
    // index of each member in m depend.
    for (const char* name : {"ann", "bob", "cy", "dee", "eve"}) {
        m.push_back(member(name));
        ASSERT_TRUE(m.back()->joinAndSync("keys")) << sp.describe();
    }
    Member& ann = *m[0];
    // fromUid is separate from the sender so that a member can claim to be another one, as bob
    // does below.
    auto deposit = [&](Member& from, uint16_t fromUid, const std::string& key) {
        from.send(ptype::SendEncryptedSenderKey,
                  {{"fromUid", fromUid}, {"toUid", ann.uid()}, {"encryptedKey", key}});
    };
    auto nextAdd = [&]() -> Json {
        auto p = ann.expect(ptype::InboxAddNotify);
        // A missing notice gives a null value. Looking up a field in it yields null again, so the
        // comparison fails normally instead of reading an empty optional.
        return p ? *p->json() : Json();
    };

    // Deposits out of UID order; bob's attempt to deposit as cy is refused and changes nothing.
    deposit(*m[4], m[4]->uid(), "key-eve");
    EXPECT_EQ(nextAdd()["newListVersion"], 1);
    deposit(*m[1], m[2]->uid(), "forged");
    // Waiting for the refusal in the log puts it before bob's real deposit. That deposit then gets
    // version 2, which shows that the forged one did not count.
    EXPECT_TRUE(sp.waitForOutput(
        "Received SEND_ENCRYPTED_SENDER_KEY from unauthorized source payload_from=" + std::to_string(m[2]->uid()),
        5s));
    deposit(*m[1], m[1]->uid(), "key-bob");
    EXPECT_EQ(nextAdd()["newListVersion"], 2);
    deposit(*m[3], m[3]->uid(), "key-dee");
    EXPECT_EQ(nextAdd()["newListVersion"], 3);
    deposit(*m[2], m[2]->uid(), "key-cy");
    EXPECT_EQ(nextAdd()["newListVersion"], 4);
    deposit(ann, ann.uid(), "key-ann");
    Json last = nextAdd();
    EXPECT_EQ(last["newListVersion"], 5);

    // UIDs rise in join order, so the inbox is ordered ann, bob, cy, dee, eve.
    Json entries = Json::array();
    const char* keys[] = {"key-ann", "key-bob", "key-cy", "key-dee", "key-eve"};
    // The keys arrived as eve, bob, dee, cy, ann but are listed here by rising UID. The hash of
    // this list matching the last notice shows that the server orders by UID and not by arrival.
    for (size_t i = 0; i < m.size(); ++i) entries.push_back({{"fromUid", m[i]->uid()}, {"encryptedKey", keys[i]}});
    const std::string hash = ostrel::client::inboxHash(entries);
    EXPECT_EQ(last["newListHash"], hash);

    // Verification: exact hash, upper-case hash, and a request naming another member.
    ann.send(ptype::InboxHashVerification, {{"uid", ann.uid()}, {"clientInboxHash", hash}});
    // Either answer is accepted here, so a wrong verdict fails at once on the type check below
    // instead of running into the time-out.
    auto ok = ann.expect(
        [](const Packet& p) { return p.type == ptype::InboxHashOk || p.type == ptype::InboxHashMismatch; });
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->type, ptype::InboxHashOk);
    EXPECT_TRUE(ok->payload.empty());
    std::string upper = hash;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // The same digits in upper case must be a mismatch: the hash is compared as text, with case.
    ann.send(ptype::InboxHashVerification, {{"uid", ann.uid()}, {"clientInboxHash", upper}});
    auto bad = ann.expect(
        [](const Packet& p) { return p.type == ptype::InboxHashOk || p.type == ptype::InboxHashMismatch; });
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->type, ptype::InboxHashMismatch);
    Member& bob = *m[1];
    bob.send(ptype::InboxHashVerification, {{"uid", ann.uid()}, {"clientInboxHash", "0"}});  // ignored
    // Nobody deposited for bob, so the empty hash is right for him. The predicate takes the first
    // answer of either kind, so a reply to the request naming ann would turn up here as a
    // mismatch.
    bob.send(ptype::InboxHashVerification, {{"uid", bob.uid()}, {"clientInboxHash", kEmptyHash}});
    auto bobAnswer = bob.expect(
        [](const Packet& p) { return p.type == ptype::InboxHashOk || p.type == ptype::InboxHashMismatch; });
    ASSERT_TRUE(bobAnswer);
    EXPECT_EQ(bobAnswer->type, ptype::InboxHashOk);

    // Full synchronisation: fragments of two keys in fromUid order.
    ann.send(ptype::InboxFullSyncRequest, {{"uid", ann.uid()}});
    std::vector<Json> frags;
    // Five keys at two per fragment make three fragments, holding 2, 2 and 1.
    for (int j = 0; j < 3; ++j) {
        auto f = ann.expect(ptype::InboxSyncFragment);
        ASSERT_TRUE(f) << sp.describe();
        frags.push_back(*f->json());
        if (j == 2) {
            EXPECT_EQ(f->text(), R"({"transactionId":")" + txOf(*f) + R"(","fragmentId":2,"isLast":true,"keys":[)" +
                                     R"({"fromUid":)" + std::to_string(m[4]->uid()) +
                                     R"(,"encryptedKey":"key-eve"}],"fullInboxVersion":5,"fullInboxHash":")" + hash +
                                     R"("})");
        }
    }
    for (int j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(frags[j]["fragmentId"], j);
        EXPECT_EQ(frags[j]["isLast"], j == 2);
        EXPECT_EQ(frags[j]["fullInboxVersion"], 5);
        EXPECT_EQ(frags[j]["fullInboxHash"], hash);
        // Fragment j starts at entry j * 2: for j = 1 and k = 1 this is entries[3], dee's key. An
        // empty keys array would skip the loop, hence the size checks after it.
        for (size_t k = 0; k < frags[j]["keys"].size(); ++k) EXPECT_EQ(frags[j]["keys"][k], entries[j * 2 + k]);
    }
    EXPECT_EQ(frags[0]["keys"].size(), 2u);
    EXPECT_EQ(frags[1]["keys"].size(), 2u);
    EXPECT_EQ(frags[2]["keys"].size(), 1u);
    EXPECT_TRUE(sp.waitForOutput("All inbox fragments successfully sent to the client. username=ann", 10s));

    // An empty inbox is one fragment whose keys are an empty array.
    bob.send(ptype::InboxFullSyncRequest, {{"uid", bob.uid()}});
    auto empty = bob.expect(ptype::InboxSyncFragment);
    ASSERT_TRUE(empty) << sp.describe();
    EXPECT_EQ(empty->text(),
              R"({"transactionId":")" + txOf(*empty) +
                  R"(","fragmentId":0,"isLast":true,"keys":[],"fullInboxVersion":0,"fullInboxHash":")" + kEmptyHash +
                  R"("})");
}

// ---- share tokens ------------------------------------------------------------------------

TEST_F(MembershipE2E, ShareTokensAdmitWithoutThePasswordAndAreNeverWrittenOut) {
    // DEBUG makes the log more talkative, which gives the search for leaked tokens at the end more
    // output to cover.
    startServer(minimalConfig(port, {}, "DEBUG"));
    auto ann = member("ann");
    ASSERT_TRUE(ann->joinAndSync("vault", "pw")) << sp.describe();

    auto requestToken = [&](const std::string& tx) -> std::string {
        ann->send(ptype::ShareTokenRequest, {{"uid", ann->uid()}, {"roomName", "vault"}, {"transactionId", tx}});
        auto ack = ann->expect(ptype::Ack);
        EXPECT_TRUE(ack && ack->text() == R"({"transactionId":")" + tx + R"("})");
        auto resp = ann->expect(ptype::ShareTokenResponse);
        // An empty string does not fit the 22-character form, so a missing response stops the test
        // at the checks after the two requests.
        if (!resp) return "";
        EXPECT_EQ(resp->text(), R"({"token":")" + (*resp->json())["token"].get<std::string>() +
                                    R"(","transactionId":")" + txOf(*resp) + R"("})");
        return (*resp->json())["token"].get<std::string>();
    };
    const std::string t1 = requestToken("st-1");
    const std::string t2 = requestToken("st-2");
    const std::regex form("[A-Za-z0-9_-]{22}");
    ASSERT_TRUE(std::regex_match(t1, form)) << t1;
    ASSERT_TRUE(std::regex_match(t2, form)) << t2;
    EXPECT_NE(t1, t2);

    // An invitation admits with a wrong password, and the joiner gets a permanent token.
    auto bob = member("bob");
    ASSERT_TRUE(bob->join("vault", "wrong", t1)) << sp.describe();
    auto perm = bob->expect(ptype::ShareTokenResponse);
    ASSERT_TRUE(perm) << sp.describe();
    const std::string permanent = (*perm->json())["token"].get<std::string>();
    EXPECT_TRUE(std::regex_match(permanent, form)) << permanent;
    EXPECT_NE(permanent, t1);

    auto cy = member("cy");
    // The permanent token was handed to bob but admits cy, without a password. eve then uses the
    // second invitation, which is still good after the first was used.
    EXPECT_TRUE(cy->join("vault", "", permanent)) << sp.describe();
    auto eve = member("eve");
    EXPECT_TRUE(eve->join("vault", "", t2)) << sp.describe();
    auto dee = member("dee");
    // The counterpart to bob's join: the same wrong password without a token is refused, so it was
    // the token that let him in.
    ASSERT_TRUE(dee->join("vault", "wrong") == false);
    ASSERT_TRUE(dee->outcome());
    EXPECT_EQ(dee->outcome()->type, ptype::InvalidPassword);

    // Only display forms reach the log.
    ASSERT_TRUE(sp.waitForOutput(
        "An invitation token was generated at the user's request user=ann room=vault token=" + t2.substr(0, 6) +
            "...",
        5s));
    const std::string out = sp.stdoutText() + sp.stderrText();
    // The log may show the first six characters followed by dots, as the line above expects, so
    // the search is for the full tokens.
    for (const auto& t : {t1, t2, permanent}) EXPECT_EQ(out.find(t), std::string::npos) << t;
}

// ---- phone-call notices ---------------------------------------------------------------------

TEST_F(MembershipE2E, PhoneCallNoticesGoToEveryOtherMemberWithTheirOwnIds) {
    startServer();
    std::vector<std::unique_ptr<Member>> m;
    for (const char* name : {"ann", "bob", "cy", "dee"}) {
        m.push_back(member(name));
        ASSERT_TRUE(m.back()->joinAndSync("call")) << sp.describe();
    }
    struct Round {
        size_t caller;
        uint8_t request;
        uint8_t notice;
        nlohmann::ordered_json body;
        std::string ackText;
        std::string username;
    };
    // The second request leaves out its transactionId, and the acknowledgement then carries an
    // empty one. The names are capitalised on purpose: the notice repeats the username from the
    // request, while the log lines below use the joined name.
    const std::vector<Round> rounds = {
        {0,
         ptype::PhoneCall,
         ptype::PhoneCallNotify,
         {{"transactionId", "pc-1"}, {"username", "Ann"}},
         R"({"transactionId":"pc-1"})",
         "Ann"},
        {1, ptype::PhoneCallEnd, ptype::PhoneCallEndNotify, {{"username", "Bob"}}, R"({"transactionId":""})", "Bob"},
    };
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.username);
        m[r.caller]->send(r.request, r.body);
        auto ack = m[r.caller]->expect(ptype::Ack);
        ASSERT_TRUE(ack) << sp.describe();
        EXPECT_EQ(ack->text(), r.ackText);
        // The set drops duplicates, so a size of 3 for the three recipients means that each got a
        // notice with its own ID.
        std::set<std::string> ids;
        for (size_t i = 0; i < m.size(); ++i) {
            if (i == r.caller) continue;
            auto n = m[i]->expect(r.notice);
            ASSERT_TRUE(n) << m[i]->name() << "\n" << sp.describe();
            EXPECT_EQ(n->text(), R"({"transactionId":")" + txOf(*n) + R"(","username":")" + r.username + R"("})");
            ids.insert(txOf(*n));
        }
        EXPECT_EQ(ids.size(), 3u);
        m[r.caller]->pump();
        EXPECT_EQ(m[r.caller]->countInBacklog(r.notice), 0u);
    }
    EXPECT_TRUE(
        sp.waitForOutput("Reliable PHONE_CALL_NOTIFY notification distribution initiated from=ann room=call", 5s));
    EXPECT_TRUE(sp.waitForOutput(
        "Reliable PHONE_CALL_END_NOTIFY notification distribution initiated from=bob room=call", 5s));
}

// ---- empty rooms ----------------------------------------------------------------------------

TEST_F(MembershipE2E, AnEmptiedRoomIsDeletedAfterFiveSecondsAndItsNameMakesANewRoom) {
    const uint16_t metricsPort = ServerProcess::freeTcpPort();
    startServer(ostrel::e2e::withMetrics(minimalConfig(port), metricsPort));
    auto ann = member("ann");
    ASSERT_TRUE(ann->joinAndSync("tmp")) << sp.describe();
    const std::regex created("A new room has been created name=tmp uid=([0-9a-f-]{36})");
    std::smatch first;
    std::string out = sp.stdoutText();
    ASSERT_TRUE(std::regex_search(out, first, created)) << out;
    // Copied into a string because the match refers to the text in out, which is overwritten after
    // bob joins.
    const std::string firstUid = first[1];

    // Taken before the disconnect is sent, so the measured span includes the whole wait for the
    // deletion.
    const auto leftAt = std::chrono::steady_clock::now();
    ann->sendEmpty(ptype::Disconnect);
    ASSERT_TRUE(sp.waitForMetric(
        metricsPort, "ostrel_rooms", [](double n) { return n == 0; }, 20s))
        << sp.describe();
    // The gauge reaching 0 within 20 s shows that the room goes; this bound shows that it is not
    // deleted before the five seconds are over.
    EXPECT_GE(std::chrono::steady_clock::now() - leftAt, 5s);
    EXPECT_TRUE(
        sp.waitForOutput("Automatically deleted an empty room and stopped its worker name=tmp uid=" + firstUid, 5s));
    EXPECT_TRUE(sp.waitForOutput("Keeping the worker for peace. room=tmp uid=" + firstUid, 5s));

    auto bob = member("bob");
    ASSERT_TRUE(bob->joinAndSync("tmp")) << sp.describe();
    out = sp.stdoutText();
    std::vector<std::string> uids;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), created); it != std::sregex_iterator(); ++it) {
        uids.push_back((*it)[1]);
    }
    // The output is searched from its beginning, so it must hold exactly two creations of tmp,
    // ann's and bob's. A second room with a new UID shows that the old one was not revived.
    ASSERT_EQ(uids.size(), 2u) << out;
    EXPECT_NE(uids[1], firstUid);
}

}  // namespace
