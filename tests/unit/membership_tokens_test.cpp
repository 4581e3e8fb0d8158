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

// Sends share-token requests, join requests and admissions straight to a ServerWorld's handlers
// and checks what each leaves behind. Results are read from three places: the room's token map,
// the captured log lines and the replies decoded for a client. The map is keyed by a token's hash
// and keeps just a display form, so a test that needs the full token takes it from the reply or
// makes it itself, then hashes it to find the entry. Expiry, the quota per member and the cap per
// room are each tested at their edge. Some replies and decisions arrive after the handler returns,
// so the tests poll for those.
void requestToken(ServerWorld& w, const std::shared_ptr<Client>& c, const std::string& body) {
    w.server->tokens().handleShareTokenRequest(ServerWorld::as(c),
                                               ServerWorld::inner(wire::PacketType::SHARE_TOKEN_REQUEST, body));
}

// Returns the map by value, so a caller can hold a snapshot and compare it with the room's state
// after a later request.
std::map<std::string, RoomToken> tokensOf(const Room& room) { return room.tokens(); }

TEST(MembershipTokens, EachRequestStoresAnHourLongInvitationByHashAndDisplayForm) {
    ServerWorld w;
    auto room = w.makeRoom("hall");
    auto ann = w.addMember(room, 1, "ann");
    // The two clock readings bracket both requests, so each expiry must lie between before + 1 h
    // and after + 1 h without the exact moment being known.
    const auto before = WallClock::now();
    // uid and roomName of the request are not used: the token is for the sender's room.
    requestToken(w, ann, R"({"uid":9,"roomName":"elsewhere","transactionId":"req-1"})");
    requestToken(w, ann, R"({"transactionId":"req-2"})");
    const auto after = WallClock::now();

    auto tokens = tokensOf(*room);
    ASSERT_EQ(tokens.size(), 2u);
    const std::regex hexKey("[0-9a-f]{64}");
    // Six characters and three dots are all that the stored entry shows of a token. The key must
    // be 64 lowercase hex digits, so neither key nor entry gives the full token.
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
    // Each poll overwrites the list instead of appending to it, so replies seen in an earlier
    // round are not counted twice.
    std::vector<Reply> responses;
    ASSERT_TRUE(pollUntil([&] {
        responses = ofType(w.repliesTo(1), ptype::ShareTokenResponse);
        return responses.size() == 2u;
    }));
    std::set<std::string> keys;
    for (const auto& r : responses) {
        const std::string token = jsonString(r.payload, "token");
        const std::string tx = jsonString(r.payload, "transactionId");
        // Rebuilding the payload from its two extracted fields and comparing whole strings also
        // fixes the field order and rules out extra fields.
        EXPECT_EQ(r.payload, R"({"token":")" + token + R"(","transactionId":")" + tx + R"("})");
        // This has to be an ASSERT: the at() on the next line throws when the hash is not in the
        // map.
        ASSERT_EQ(tokens.count(hashToken(token)), 1u) << token;
        EXPECT_EQ(tokens.at(hashToken(token)).Token, tokenDisplayForm(token));
        keys.insert(hashToken(token));
    }
    // Two responses carrying the same token would both pass the loop above, but their hashes would
    // collapse to one entry in the set.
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
        // The map is ordered by hash and the log by time, so the logged display form is looked up
        // among all the shown ones instead of being matched by position.
        EXPECT_NE(std::find(shown.begin(), shown.end(), attr(r, "token")), shown.end());
    }
}

TEST(MembershipTokens, RefusedRequests) {
    ServerWorld w;
    auto room = w.makeRoom("hall");
    auto ann = w.addMember(room, 1, "ann");

    // The id is a number where a string is expected, so the payload is rejected before anything is
    // sent or stored.
    requestToken(w, ann, R"({"transactionId":5})");
    auto invalid = w.capture->find("Invalid payload SHARE_TOKEN_REQUEST");
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_NE(attr(invalid[0], "error"), "<missing>");
    // The count has to be read here, because the next request does get an acknowledgement and
    // would raise it.
    EXPECT_EQ(w.transport->count(), 0u);  // not even acknowledged

    // The test's own shared_ptr keeps the room object alive after the server drops it, so its UID
    // and its tokens can still be read below.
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
    // One reading serves all entries: "expired" is already 1 s past at this moment, and "valid"
    // has an hour left when the clean-up runs.
    const auto now = WallClock::now();
    {
        a->putToken("expired", RoomToken{"aaaaaa...", now - std::chrono::seconds(1), false});
        a->putToken("valid", RoomToken{"bbbbbb...", now + std::chrono::hours(1), false});
        // A permanent token has an empty expiry, which would look long past if judged by time
        // alone. It survives only if the clean-up looks at IsPermanent.
        a->putToken("permanent", RoomToken{"cccccc...", {}, true});
    }
    { b->putToken("expired-too", RoomToken{"dddddd...", now - std::chrono::minutes(5), false}); }
    // A single call has to cover both rooms: a goes from three tokens to two, and b from one to
    // none.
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
        // Stored under the hash, since the join request below carries the plain token and the
        // lookup has to hash it to find this entry.
        room->putToken(hashToken("expiredInvitation00000"),
                       RoomToken{"expire...", now - std::chrono::seconds(1), false});
        room->putToken(hashToken("validInvitation0000000"),
                       RoomToken{"validI...", now + std::chrono::hours(1), false});
    }
    // The user name tells the cases apart in the log, because all of them share one server and one
    // capture. A new case therefore needs a name of its own.
    struct Case {
        const char* user;
        const char* token;
        const char* password;
        const char* outcome;
        uint8_t answer;  // what the client receives
    };
    // u1 shows that a live invitation outweighs a wrong password, and u2 and u3 differ just in the
    // password. u4 sends the live token with a leading space: it is not trimmed, so it hashes to
    // something else and does not match.
    const Case cases[] = {
        {"u1", "validInvitation0000000", "wrong", "Token authorization was successful", ptype::JoinAccepted},
        {"u2", "expiredInvitation00000", "pw", "Password authorization was successful", ptype::JoinAccepted},
        {"u3", "expiredInvitation00000", "wrong", "Access denied: invalid password or token",
         ptype::InvalidPassword},
        {"u4", " validInvitation0000000", "wrong", "Access denied: invalid password or token",
         ptype::InvalidPassword},
    };
    // Incremented before use, so the cases run as 101 to 104 with sessions "hs-101" to "hs-104",
    // and no case reads another's replies.
    uint16_t uid = 100;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.user);
        auto e = std::make_shared<HandshakeEntry>();
        e->UID = ++uid;
        e->HandshakeSessionID = "hs-" + std::to_string(uid);
        e->ClientAddr = ServerWorld::addrOf(uid);
        const auto key = ServerWorld::keyOf(uid);
        e->Session.SessionKey.assign(key.begin(), key.end());
        // The entry is registered before the join request is handled, and the request names it by
        // the same uid and session id.
        w.server->handshakes().insert(e);
        const std::string json = R"({"uid":)" + std::to_string(uid) + R"(,"username":")" + tc.user +
                                 R"(","roomName":"vault","roomPassword":")" + tc.password +
                                 R"(","transactionId":"t","handshakeSessionId":")" + e->HandshakeSessionID +
                                 R"(","token":")" + tc.token + R"(","protocol":6})";
        const std::string pkt = ServerWorld::packet(wire::PacketType::JOIN_REQUEST, json);
        w.server->handshake().handleJoinRequest(FromHandshake{e, e->ClientAddr}, ServerWorld::span(pkt));
        const char* outcomes[] = {"Token authorization was successful", "Password authorization was successful",
                                  "Access denied: invalid password or token"};
        // Returns whichever known outcome was logged for this user, or an empty string while there
        // is none. Looking for all three messages makes a wrong decision show up as a mismatch and
        // not as a timeout.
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

// A member holds at most 10 live invitations: an 11th request replaces its
// oldest live one. Expired invitations and other members' do not count.
TEST(MembershipTokens, AtItsQuotaAMembersNewInvitationReplacesItsOldest) {
    ServerWorld w;
    auto room = w.makeRoom("hall");
    auto ann = w.addMember(room, 1, "ann");
    auto bob = w.addMember(room, 2, "bob");
    {
        // Were these three counted, the quota would be full after seven requests and the eighth
        // would already replace one. The single replacement checked at the end would then become
        // four.
        for (int i = 0; i < 3; ++i) {
            room->putToken("ann-expired-" + std::to_string(i),
                           RoomToken{"expire...", WallClock::now() - 1s, false, ann->UID});
        }
    }
    // An invitation from another member, made before all of ann's live ones. It would be the first
    // to go if the oldest were chosen across the whole room.
    requestToken(w, bob, R"({"transactionId":"bob-1"})");
    std::vector<std::string> annKeys;  // in the order they were made
    for (size_t n = 1; n <= kInvitationsPerMember + 1; ++n) {
        // Keys are hashes, so their order in the map says nothing about age. The new key is found
        // by comparing the map before and after each request.
        const auto before = tokensOf(*room);
        requestToken(w, ann, R"({"transactionId":"ann-)" + std::to_string(n) + R"("})");
        for (const auto& [key, t] : tokensOf(*room)) {
            if (!before.count(key)) {
                EXPECT_EQ(t.IssuerUID, ann->UID);
                annKeys.push_back(key);
            }
        }
        // Without the step, invitations could share an expiry and "oldest" would be undecided.
        // Eleven steps make 11 s, far short of the hour, so none of them expires during the test.
        TestClock::advance(1s);  // each invitation older than the next
    }
    ASSERT_EQ(annKeys.size(), kInvitationsPerMember + 1);
    auto tokens = tokensOf(*room);
    // 3 expired + 1 from bob + 10 live ones from ann = 14. The expired ones are still there: the
    // quota removes a live invitation and leaves them alone.
    EXPECT_EQ(tokens.size(), 3 + 1 + kInvitationsPerMember);
    EXPECT_EQ(tokens.count(annKeys.front()), 0u);  // the oldest went
    for (size_t i = 1; i < annKeys.size(); ++i) EXPECT_EQ(tokens.count(annKeys[i]), 1u) << i;
    EXPECT_EQ(std::count_if(tokens.begin(), tokens.end(), [](const auto& kv) { return kv.second.IssuerUID == 2; }),
              1);
    // Every request was acknowledged and answered with its token.
    EXPECT_EQ(ofType(w.repliesTo(1), ptype::Ack).size(), kInvitationsPerMember + 1);
    // Counts distinct tokens and not packets, so a response seen twice counts once. The replaced
    // invitation's token is among the eleven, since it was sent before it was replaced.
    ASSERT_TRUE(pollUntil([&] {
        std::set<std::string> ids;
        for (const auto& r : ofType(w.repliesTo(1), ptype::ShareTokenResponse))
            ids.insert(jsonString(r.payload, "token"));
        return ids.size() == kInvitationsPerMember + 1;
    }));
    EXPECT_EQ(w.capture->find("The member's oldest invitation was replaced (invitation quota reached)").size(), 1u);
}

// Fills the room's store to its cap with permanent tokens, one expired
// invitation among them.
void fillRoomToCap(Room& room) {
    room.putToken("expired", RoomToken{"expire...", WallClock::now() - 1s, false, 9});
    // Starts at the current count, so tokens already in the room are part of the cap. In an empty
    // room the expired one makes it 1, and i runs from 1 to 999. The index also keeps the hashed
    // names distinct; a repeated key would leave the room short.
    for (size_t i = room.tokenCount(); i < kRoomTokenCap; ++i) {
        room.putToken(hashToken("permanent-" + std::to_string(i)), RoomToken{"perman...", {}, true});
    }
}

// A room stores at most 1,000 tokens: at the cap an expired invitation makes
// way, then new invitations are refused (acknowledged, no token, a WARN).
TEST(MembershipTokens, AtTheRoomCapNewInvitationsAreRefused) {
    ServerWorld w;
    auto room = w.makeRoom("hall");
    auto ann = w.addMember(room, 1, "ann");
    fillRoomToCap(*room);

    // The expired entry goes and the new one takes its place: 1,000 - 1 + 1. After that nothing
    // expired is left to give way.
    requestToken(w, ann, R"({"transactionId":"in"})");
    auto tokens = tokensOf(*room);
    EXPECT_EQ(tokens.size(), kRoomTokenCap);
    EXPECT_EQ(tokens.count("expired"), 0u);
    for (const char* tx : {"out-1", "out-2"})
        requestToken(w, ann, R"({"transactionId":")" + std::string(tx) + R"("})");
    EXPECT_EQ(tokensOf(*room).size(), kRoomTokenCap);

    auto acks = ofType(w.repliesTo(1), ptype::Ack);
    ASSERT_EQ(acks.size(), 3u);
    EXPECT_EQ(acks[2].payload, R"({"transactionId":"out-2"})");
    EXPECT_TRUE(w.waitReplies(1, [](const auto& r) { return !ofType(r, ptype::ShareTokenResponse).empty(); }));
    EXPECT_EQ(w.server->reliable().sendsInFlight(), 1u);  // the first request's token only
    auto refused = w.capture->find("Invitation refused: the room holds too many tokens");
    ASSERT_EQ(refused.size(), 1u);  // debounced
    EXPECT_EQ(refused[0].level, LogLevel::Warn);
    EXPECT_EQ(attr(refused[0], "user"), "ann");
    EXPECT_EQ(attr(refused[0], "room"), "hall");
    EXPECT_EQ(attr(refused[0], "limit"), "1000");
    EXPECT_EQ(w.capture->find("An invitation token was generated at the user's request").size(), 1u);
}

// A client admitted by invitation into a room at its cap stays admitted but
// gets no permanent token of its own.
TEST(MembershipTokens, AdmissionByInvitationAtTheRoomCapIssuesNoPermanentToken) {
    ServerWorld w;
    auto room = w.makeRoom("hall");
    const std::string invitation = makeRoomToken();
    {
        // Put in before the room is filled, so that it counts towards the cap and the fill adds
        // one permanent token fewer.
        room->putToken(hashToken(invitation),
                       RoomToken{tokenDisplayForm(invitation), WallClock::now() + 1h, false, 7});
    }
    fillRoomToCap(*room);
    {
        // No expired invitation to make way: the store stays full.
        room->eraseTokens({"expired"});
        // Takes the place of the expired token just erased, so the count is back at exactly 1,000
        // with nothing that could be cleared.
        room->putToken(hashToken("one-more"), RoomToken{"one-mo...", {}, true});
    }
    ASSERT_EQ(tokensOf(*room).size(), kRoomTokenCap);

    auto e = w.entryFor("guest", "hall", invitation);
    // Admission is called directly with an entry that carries the invitation, so no join request
    // is involved.
    w.server->admission().admit(e);
    ASSERT_TRUE(w.waitAdmitted(e->UID));
    EXPECT_NE(w.server->clients().find(e->UID), nullptr);
    // An equal count alone would not rule out that one token was swapped for another, so the log
    // and the guest's replies are checked as well.
    EXPECT_EQ(tokensOf(*room).size(), kRoomTokenCap);
    auto notIssued = w.capture->find("Permanent token not issued: the room holds too many tokens");
    ASSERT_EQ(notIssued.size(), 1u);
    EXPECT_EQ(attr(notIssued[0], "user"), "guest");
    EXPECT_EQ(attr(notIssued[0], "room"), "hall");
    EXPECT_TRUE(w.capture->find("Permanent token generated for client (connection by invitation)").empty());
    EXPECT_TRUE(ofType(w.repliesTo(e->ClientAddr, ServerWorld::keyOf(e->UID)), ptype::ShareTokenResponse).empty());
}

}  // namespace
}  // namespace ostrel::test_support
