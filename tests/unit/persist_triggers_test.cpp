// Which changes ask for a save: the services call the installed state saver
// (here one that counts) exactly where a stored change happened, and not when
// nothing changed.
#include <atomic>
#include <functional>

#include "common/state_saver.h"
#include "rooms/token_rules.h"
#include "server_world.h"

namespace ostrel::test_support {
namespace {

// Counts the requests; a background save with a callback reports `result` at once.
class CountingSaver final : public StateSaver {
public:
    // Counted apart from the background requests so that each case can also demand that no service
    // made a synchronous save.
    bool saveState() override {
        ++sync;
        return result;
    }
    void saveStateAsync() override { ++background; }
    // Runs the callback on the caller's thread before returning, so a request's save outcome is
    // already reported when this call ends.
    void saveStateAsync(std::function<void(bool)> done) override {
        ++background;
        done(result);
    }
    // Atomic because a save may be asked for on another thread than the one reading the count. The
    // plain `result` has no such cover, so set it before any request is made.
    std::atomic<int> sync{0};
    std::atomic<int> background{0};
    bool result = true;
};

// The room is keyed by the token's hash and the stored record holds just its display form, so a
// test must keep the plain string to join with it later.
void putToken(Room& room, const std::string& token, std::chrono::system_clock::time_point expiry, bool permanent) {
    room.putToken(hashToken(token), RoomToken{tokenDisplayForm(token), expiry, permanent, 0});
}

// Admission finishes after `admit` returns, so the wait is what lets the caller count saves
// afterwards. A failed ASSERT leaves this helper alone; the calling case carries on.
void admitWith(ServerWorld& w, const std::string& credential) {
    auto e = w.entryFor("guest", "hall", credential);
    w.server->admission().admit(e);
    ASSERT_TRUE(w.waitAdmitted(e->UID));
}

// Back-dates the moment the room emptied instead of sleeping. The cases expect 10 s to be past
// `kStandardDeleteTimeout` and 1 s to be short of it.
void emptyFor(Room& room, std::chrono::seconds d) {
    room.setEmptyTimer(EmptyTimer{MonoClock::now() - d, kStandardDeleteTimeout});
}

TEST(SaveTriggers, EachStoredChangeAsksForOneBackgroundSaveAndNothingElseDoes) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::function<void(ServerWorld&, Room&)> act;
        int saves;
    };
    const std::vector<Case> cases = {
        {"share token issued",
         [](ServerWorld& w, Room& room) {
             auto ann = w.server->clients().find(1);
             const std::string body = R"({"transactionId":"t"})";
             w.server->tokens().handleShareTokenRequest(
                 ServerWorld::as(ann), ServerWorld::inner(wire::PacketType::SHARE_TOKEN_REQUEST, body));
             EXPECT_EQ(room.tokenCount(), 1u);
         },
         1},
        {"join by invitation makes a permanent token",
         [](ServerWorld& w, Room& room) {
             putToken(room, "invitation-token", WallClock::now() + 1h, false);
             admitWith(w, "invitation-token");
         },
         1},
        {"join with a permanent token",
         [](ServerWorld& w, Room& room) {
             // The empty expiry is the clock's epoch, long past, so this join works only if the
             // permanent flag outranks the expiry.
             putToken(room, "permanent-token", {}, true);
             admitWith(w, "permanent-token");
         },
         0},
        {"empty room deleted",
         [](ServerWorld& w, Room& room) {
             // Two timers, one sweep: the 10 s room goes, the 1 s room is too young, and the
             // deletion accounts for the single save.
             auto other = w.makeRoom("other");
             emptyFor(*other, 10s);
             emptyFor(room, 1s);
             w.server->membership().checkEmptyRooms();
             EXPECT_FALSE(w.server->rooms().find(other->UID));
         },
         1},
        {"no room old enough to delete",
         [](ServerWorld& w, Room& room) {
             emptyFor(room, 1s);
             w.server->membership().checkEmptyRooms();
         },
         0},
        {"expired invitation removed",
         [](ServerWorld& w, Room& room) {
             // One token expired a second ago and one has an hour left, so a count of 1 shows that
             // the sweep removed just one.
             putToken(room, "old-invitation", WallClock::now() - 1s, false);
             putToken(room, "live-invitation", WallClock::now() + 1h, false);
             w.server->tokens().cleanupExpiredTokens();
             EXPECT_EQ(room.tokenCount(), 1u);
         },
         1},
        {"no invitation expired",
         [](ServerWorld& w, Room& room) {
             putToken(room, "live-invitation", WallClock::now() + 1h, false);
             putToken(room, "permanent-token", {}, true);
             w.server->tokens().cleanupExpiredTokens();
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerWorld w;
        auto saver = std::make_shared<CountingSaver>();
        // Installed before the room and member exist, so a save asked for by the setup would count
        // too and break the cases that expect 0.
        w.server->setStateSaver(saver);
        auto room = w.makeRoom("hall");
        w.addMember(room, 1, "ann");
        c.act(w, *room);
        // Read as soon as the action returns, so an action with asynchronous work must wait for it
        // itself.
        EXPECT_EQ(saver->background.load(), c.saves);
        EXPECT_EQ(saver->sync.load(), 0);
    }
}

// An invitation reaches the member only once a save holds it: when the save
// fails, the token is withdrawn and no SHARE_TOKEN_RESPONSE is sent.
TEST(SaveTriggers, AShareTokenWhoseSaveFailedIsWithdrawnAndNotHandedOut) {
    for (const bool saved : {true, false}) {
        SCOPED_TRACE(saved ? "save committed" : "save failed");
        ServerWorld w;
        auto saver = std::make_shared<CountingSaver>();
        saver->result = saved;
        w.server->setStateSaver(saver);
        auto room = w.makeRoom("hall");
        auto ann = w.addMember(room, 1, "ann");
        const std::string body = R"({"transactionId":"t"})";
        w.server->tokens().handleShareTokenRequest(ServerWorld::as(ann),
                                                   ServerWorld::inner(wire::PacketType::SHARE_TOKEN_REQUEST, body));
        // A committed save gives one token and no unsaved invitation; a failed one gives 0 and 1.
        EXPECT_EQ(room->tokenCount(), saved ? 1u : 0u);
        EXPECT_EQ(w.server->tokens().unsavedInvitations(), saved ? 0u : 1u);
        if (saved) {
            EXPECT_TRUE(w.waitReplies(1, [](const std::vector<Reply>& r) {
                return !ofType(r, client::ptype::ShareTokenResponse).empty();
            }));
        } else {
            // The ACK of the request is all the member hears.
            ASSERT_TRUE(w.waitLog("Invitation not handed out: the state could not be saved"));
            ASSERT_TRUE(w.waitReplies(
                1, [](const std::vector<Reply>& r) { return !ofType(r, client::ptype::Ack).empty(); }));
            EXPECT_TRUE(w.pendingTxIds().empty());
            // Absence cannot be waited for, so this check comes after the log line and the ACK;
            // made earlier, an empty list would prove nothing.
            EXPECT_TRUE(ofType(w.repliesTo(1), client::ptype::ShareTokenResponse).empty());
        }
    }
}

}  // namespace
}  // namespace ostrel::test_support
