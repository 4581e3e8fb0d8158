// Share-token requests and the clean-up of expired invitations, on a server
// over the in-memory transport.
#include <map>
#include <regex>
#include <set>

#include "crypto/password.h"
#include "rooms/token_rules.h"
#include "server_world.h"

namespace ostrel::test_support {
namespace {

namespace ptype = client::ptype;

void requestToken(ServerWorld& w, const std::shared_ptr<Client>& c, const std::string& body) {
    w.server->tokens().handleShareTokenRequest(c, ServerWorld::bytes(body), body.size());
}

std::map<std::string, RoomToken> tokensOf(const Room& room) {
    std::shared_lock lock(room.tokensMutex);
    return room.Tokens;
}

TEST(MembershipTokens, EachRequestStoresAnHourLongInvitationByHashAndDisplayForm) {
    ServerWorld w;
    auto room = w.makeRoom("hall");
    auto ann = w.addMember(room, 1, "ann");
    const auto before = WallClock::now();
    // uid and roomName of the request are not used: the token is for the sender's room.
    requestToken(w, ann, R"({"uid":9,"roomName":"elsewhere","transactionId":"req-1"})");
    requestToken(w, ann, R"({"transactionId":"req-2"})");
    const auto after = WallClock::now();

    auto tokens = tokensOf(*room);
    ASSERT_EQ(tokens.size(), 2u);
    const std::regex hexKey("[0-9a-f]{64}");
    const std::regex display("[A-Za-z0-9_-]{6}\\.\\.\\.");
    std::vector<std::string> shown;
    for (const auto& [key, t] : tokens) {
        EXPECT_TRUE(std::regex_match(key, hexKey)) << key;
        EXPECT_TRUE(std::regex_match(t.Token, display)) << t.Token;
        EXPECT_FALSE(t.IsPermanent);
        EXPECT_GE(t.Expiry, before + std::chrono::hours(1));
        EXPECT_LE(t.Expiry, after + std::chrono::hours(1));
        shown.push_back(t.Token);
    }
    // One SHARE_TOKEN_RESPONSE in flight per request, each carrying the full
    // token of one stored hash; each request is acknowledged under its own id.
    EXPECT_TRUE(pollUntil([&] { return w.pendingTxIds().size() == 2u; }));
    std::vector<Reply> responses;
    ASSERT_TRUE(pollUntil([&] {
        responses = ofType(w.repliesTo(1), ptype::ShareTokenResponse);
        return responses.size() == 2u;
    }));
    std::set<std::string> keys;
    for (const auto& r : responses) {
        const std::string token = jsonString(r.payload, "token");
        const std::string tx = jsonString(r.payload, "transactionId");
        EXPECT_EQ(r.payload, R"({"token":")" + token + R"(","transactionId":")" + tx + R"("})");
        ASSERT_EQ(tokens.count(hashToken(token)), 1u) << token;
        EXPECT_EQ(tokens.at(hashToken(token)).Token, tokenDisplayForm(token));
        keys.insert(hashToken(token));
    }
    EXPECT_EQ(keys.size(), 2u);
    auto acks = ofType(w.repliesTo(1), ptype::Ack);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].payload, R"({"transactionId":"req-1"})");
    EXPECT_EQ(acks[1].payload, R"({"transactionId":"req-2"})");

    auto lines = w.capture->find("An invitation token was generated at the user's request");
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& r : lines) {
        EXPECT_EQ(r.level, LogLevel::Debug);
        EXPECT_EQ(attr(r, "user"), "ann");
        EXPECT_EQ(attr(r, "room"), "hall");
        EXPECT_NE(std::find(shown.begin(), shown.end(), attr(r, "token")), shown.end());
    }
}

TEST(MembershipTokens, RefusedRequests) {
    ServerWorld w;
    auto room = w.makeRoom("hall");
    auto ann = w.addMember(room, 1, "ann");

    requestToken(w, ann, R"({"transactionId":5})");
    auto invalid = w.capture->find("Invalid payload SHARE_TOKEN_REQUEST");
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_NE(attr(invalid[0], "error"), "<missing>");
    EXPECT_EQ(w.transport->count(), 0u);  // not even acknowledged

    w.dropRooms();
    requestToken(w, ann, R"({"transactionId":"t"})");
    auto noRoom = w.capture->find("No room found for token request");
    ASSERT_EQ(noRoom.size(), 1u);
    EXPECT_EQ(attr(noRoom[0], "roomUid"), room->UID);

    EXPECT_TRUE(tokensOf(*room).empty());
    EXPECT_TRUE(w.capture->find("An invitation token was generated at the user's request").empty());
    EXPECT_TRUE(w.pendingTxIds().empty());
    // The request itself is acknowledged; no token goes out.
    auto sent = w.repliesTo(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, ptype::Ack);
    EXPECT_EQ(sent[0].payload, R"({"transactionId":"t"})");
}

TEST(MembershipTokens, CleanupRemovesOnlyExpiredInvitations) {
    ServerWorld w;
    auto a = w.makeRoom("a");
    auto b = w.makeRoom("b");
    const auto now = WallClock::now();
    {
        std::unique_lock lock(a->tokensMutex);
        a->Tokens["expired"] = RoomToken{"aaaaaa...", now - std::chrono::seconds(1), false};
        a->Tokens["valid"] = RoomToken{"bbbbbb...", now + std::chrono::hours(1), false};
        a->Tokens["permanent"] = RoomToken{"cccccc...", {}, true};
    }
    {
        std::unique_lock lock(b->tokensMutex);
        b->Tokens["expired-too"] = RoomToken{"dddddd...", now - std::chrono::minutes(5), false};
    }
    w.server->tokens().cleanupExpiredTokens();

    auto left = tokensOf(*a);
    EXPECT_EQ(left.size(), 2u);
    EXPECT_EQ(left.count("valid"), 1u);
    EXPECT_EQ(left.count("permanent"), 1u);
    EXPECT_TRUE(tokensOf(*b).empty());
}

// At the join check an invitation counts only before its expiry; after it, the
// room password decides.
TEST(MembershipTokens, AnExpiredInvitationLeavesTheDecisionToThePassword) {
    ServerWorld w;
    auto room = std::make_shared<Room>(crypto::newUuidV4(), "vault", w.runtime->executor());
    auto pwHash = bcryptHash("pw");
    ASSERT_TRUE(pwHash.ok());
    room->PasswordHash = *pwHash;  // set before the room is registered
    ASSERT_TRUE(w.server->rooms().insert(room));
    const auto now = WallClock::now();
    {
        std::unique_lock lock(room->tokensMutex);
        room->Tokens[hashToken("expiredInvitation00000")] =
            RoomToken{"expire...", now - std::chrono::seconds(1), false};
        room->Tokens[hashToken("validInvitation0000000")] = RoomToken{"validI...", now + std::chrono::hours(1), false};
    }
    struct Case {
        const char* user;
        const char* token;
        const char* password;
        const char* outcome;
        uint8_t answer;  // what the client receives
    };
    const Case cases[] = {
        {"u1", "validInvitation0000000", "wrong", "Token authorization was successful", ptype::JoinAccepted},
        {"u2", "expiredInvitation00000", "pw", "Password authorization was successful", ptype::JoinAccepted},
        {"u3", "expiredInvitation00000", "wrong", "Access denied: invalid password or token",
         ptype::InvalidPassword},
        {"u4", " validInvitation0000000", "wrong", "Access denied: invalid password or token",
         ptype::InvalidPassword},
    };
    uint16_t uid = 100;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.user);
        auto e = std::make_shared<HandshakeEntry>();
        e->UID = ++uid;
        e->HandshakeSessionID = "hs-" + std::to_string(uid);
        e->ClientAddr = ServerWorld::addrOf(uid);
        const auto key = ServerWorld::keyOf(uid);
        e->Session.SessionKey.assign(key.begin(), key.end());
        w.server->handshakes().insert(e);
        const std::string json = R"({"uid":)" + std::to_string(uid) + R"(,"username":")" + tc.user +
                                 R"(","roomName":"vault","roomPassword":")" + tc.password +
                                 R"(","transactionId":"t","handshakeSessionId":")" + e->HandshakeSessionID +
                                 R"(","token":")" + tc.token + R"(","protocol":6})";
        const std::string pkt = ServerWorld::packet(wire::PacketType::JOIN_REQUEST, json);
        w.server->handshake().handleJoinRequest(ServerWorld::bytes(pkt), pkt.size(), e->ClientAddr, uid);
        const char* outcomes[] = {"Token authorization was successful", "Password authorization was successful",
                                  "Access denied: invalid password or token"};
        auto decided = [&] {
            for (const char* o : outcomes) {
                for (const auto& r : w.capture->find(o)) {
                    if (attr(r, "user") == tc.user) return std::string(o);
                }
            }
            return std::string();
        };
        ASSERT_TRUE(pollUntil([&] { return !decided().empty(); }));
        EXPECT_EQ(decided(), tc.outcome);
        ASSERT_TRUE(w.waitReplies(uid, [](const auto& r) { return !r.empty(); }));
        EXPECT_EQ(w.repliesTo(uid)[0].type, tc.answer);
    }
}

}  // namespace
}  // namespace ostrel::test_support
