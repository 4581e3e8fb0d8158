// Share-token requests and the clean-up of expired invitations, on a Server
// without a socket.
#include <map>
#include <regex>

#include "crypto/password.h"
#include "handshake/handshake_entry.h"
#include "membership_fixture.h"
#include "rooms/tokens_util.h"

namespace ostrel::membership_test {
namespace {

void requestToken(MembershipWorld& w, const std::shared_ptr<Client>& c, const std::string& body) {
    w.server->handleShareTokenRequest(c, MembershipWorld::bytes(body), body.size());
}

std::map<std::string, RoomToken> tokensOf(const Room& room) {
    std::shared_lock lock(room.tokensMutex);
    return room.Tokens;
}

TEST(MembershipTokens, EachRequestStoresAnHourLongInvitationByHashAndDisplayForm) {
    MembershipWorld w;
    auto room = w.makeRoom("hall");
    auto ann = w.addMember(room, 1, "ann");
    const auto before = std::chrono::system_clock::now();
    // uid and roomName of the request are not used: the token is for the sender's room.
    requestToken(w, ann, R"({"uid":9,"roomName":"elsewhere","transactionId":"req-1"})");
    requestToken(w, ann, R"({"transactionId":"req-2"})");
    const auto after = std::chrono::system_clock::now();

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
    // One SHARE_TOKEN_RESPONSE in flight per request.
    EXPECT_TRUE(pollUntil([&] { return w.pendingTxIds().size() == 2u; }));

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
    MembershipWorld w;
    auto room = w.makeRoom("hall");
    auto ann = w.addMember(room, 1, "ann");

    requestToken(w, ann, R"({"transactionId":5})");
    auto invalid = w.capture->find("Invalid payload SHARE_TOKEN_REQUEST");
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_NE(attr(invalid[0], "error"), "<missing>");

    {
        std::unique_lock lock(w.server->roomsMutex);
        w.server->rooms.clear();
    }
    requestToken(w, ann, R"({"transactionId":"t"})");
    auto noRoom = w.capture->find("No room found for token request");
    ASSERT_EQ(noRoom.size(), 1u);
    EXPECT_EQ(attr(noRoom[0], "roomUid"), room->UID);

    EXPECT_TRUE(tokensOf(*room).empty());
    EXPECT_TRUE(w.capture->find("An invitation token was generated at the user's request").empty());
    EXPECT_TRUE(w.pendingTxIds().empty());
}

TEST(MembershipTokens, CleanupRemovesOnlyExpiredInvitations) {
    MembershipWorld w;
    auto a = w.makeRoom("a");
    auto b = w.makeRoom("b");
    const auto now = std::chrono::system_clock::now();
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
    w.server->cleanupExpiredTokens();

    auto left = tokensOf(*a);
    EXPECT_EQ(left.size(), 2u);
    EXPECT_EQ(left.count("valid"), 1u);
    EXPECT_EQ(left.count("permanent"), 1u);
    EXPECT_TRUE(tokensOf(*b).empty());
}

// At the join check an invitation counts only before its expiry; after it, the
// room password decides.
TEST(MembershipTokens, AnExpiredInvitationLeavesTheDecisionToThePassword) {
    MembershipWorld w;
    auto room = w.makeRoom("vault");
    auto pwHash = bcryptHash("pw");
    ASSERT_TRUE(pwHash.ok());
    room->PasswordHash = *pwHash;
    const auto now = std::chrono::system_clock::now();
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
    };
    const Case cases[] = {
        {"u1", "validInvitation0000000", "wrong", "Token authorization was successful"},
        {"u2", "expiredInvitation00000", "pw", "Password authorization was successful"},
        {"u3", "expiredInvitation00000", "wrong", "Access denied: invalid password or token"},
        {"u4", " validInvitation0000000", "wrong", "Access denied: invalid password or token"},
    };
    uint16_t uid = 100;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.user);
        auto e = std::make_shared<HandshakeEntry>();
        e->UID = ++uid;
        e->HandshakeSessionID = "hs-" + std::to_string(uid);
        e->ClientAddr = MembershipWorld::addrOf(uid);
        e->Session.SessionKey.assign(32, 1);
        {
            std::unique_lock lock(w.server->handshakeListMutex);
            w.server->handshakeList[e->HandshakeSessionID] = e;
        }
        const std::string json = R"({"uid":)" + std::to_string(uid) + R"(,"username":")" + tc.user +
                                 R"(","roomName":"vault","roomPassword":")" + tc.password +
                                 R"(","transactionId":"t","handshakeSessionId":")" + e->HandshakeSessionID +
                                 R"(","token":")" + tc.token + R"(","protocol":6})";
        const std::string pkt = MembershipWorld::packet(wire::PacketType::JOIN_REQUEST, json);
        w.server->handleJoinRequest(MembershipWorld::bytes(pkt), pkt.size(), e->ClientAddr, uid);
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
    }
}

}  // namespace
}  // namespace ostrel::membership_test
