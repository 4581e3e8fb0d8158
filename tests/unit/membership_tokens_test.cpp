// Share-token requests and the clean-up of expired invitations, on a Server
// without a socket.
#include <map>
#include <regex>

#include "membership_fixture.h"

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

}  // namespace
}  // namespace ostrel::membership_test
