// What operators read and do: the OperatorView's snapshots of a running
// server (what each copies, and what it leaves out), and the commands that
// are not console texts (saving now).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

#include "app/process_control.h"
#include "server/operator_view.h"
#include "server_world.h"

namespace ostrel::test_support {
namespace {

// Sets up rooms, clients, inboxes, tokens and handshakes in a ServerWorld, then reads them back
// through the server's view and compares the snapshots, mostly as whole structs. Several setups
// are deliberately inconsistent, such as a member without a client or a client without a room, to
// fix which source each part of a snapshot comes from. The save command is tested through
// ProcessControl with a scripted saver installed in the server. This helper sorts the uids, so the
// client checks do not depend on the order in which the view lists clients.
std::vector<uint16_t> uidsOf(const std::vector<ClientSnapshot>& clients) {
    std::vector<uint16_t> out;
    for (const auto& c : clients) out.push_back(c.uid);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(OperatorView, RoomsAndClientsAsOnePicture) {
    ServerWorld w;
    auto room = w.makeRoom("Hall");
    // Any non-empty hash will do here: the snapshot reports just whether there is a password, and
    // nothing is verified against it.
    room->PasswordHash = "$2a$10$x";
    auto anna = w.addMember(room, 7, "Anna", wire::kRoleAdmin);
    // An address unlike the others in the test, so the snapshot is seen to take the client's
    // current RemoteAddr.
    anna->RemoteAddr.store(UdpAddr{0x7f000002, 5555});
    w.addMember(room, 9, "Bob");
    w.unregister(9);  // still listed, no longer a client
    // A client whose room is gone, without a session key.
    auto lost = std::make_shared<Client>();
    lost->UID = 11;
    lost->Username = "Lost";
    lost->RoomUID = "gone";
    // Registered with the server but in no room. The snapshot must still list it and pass on its
    // room UID "gone" unchanged.
    w.server->clients().insert(lost);
    // A client waiting for its first member list.
    auto pat = std::make_shared<Client>();
    pat->UID = 12;
    pat->Username = "Pat";
    pat->RemoteAddr.store(UdpAddr{0x7f000001, 6012});
    // Added to the room's pending list but not to the server's clients, so uid 12 is expected in
    // pending and in neither members nor clients.
    room->addPending(pat);

    const RoomsAndClients s = w.server->view().roomsAndClients();
    ASSERT_EQ(s.rooms.size(), 1u);
    const RoomSnapshot& r = s.rooms[0];
    EXPECT_EQ(r.uid, room->UID);
    EXPECT_EQ(r.name, "Hall");
    EXPECT_EQ(r.createdAt, room->CreationTime);
    EXPECT_TRUE(r.hasPassword);
    EXPECT_TRUE(r.encrypted);
    // Members come from the room's own list, which is why Bob is still here with role 0 although
    // his client is gone.
    EXPECT_EQ(r.members, (std::vector<MemberEntrySnapshot>{{7, "Anna", wire::kRoleAdmin}, {9, "Bob", 0}}));
    ASSERT_EQ(r.pending.size(), 1u);
    EXPECT_EQ(r.pending[0].uid, 12);
    EXPECT_EQ(r.pending[0].address, (UdpAddr{0x7f000001, 6012}));

    // 9 was unregistered and 12 is merely pending; 7 and 11 are the registered clients.
    EXPECT_EQ(uidsOf(s.clients), (std::vector<uint16_t>{7, 11}));
    for (const auto& c : s.clients) {
        if (c.uid == 7) {
            EXPECT_EQ(c, (ClientSnapshot{.uid = 7,
                                         .username = "Anna",
                                         .roomUid = room->UID,
                                         .address = UdpAddr{0x7f000002, 5555},
                                         .connectedAt = anna->ConnectionTime,
                                         .listSynced = true,
                                         .hasEncryption = true,
                                         .role = wire::kRoleAdmin}));
        } else {
            EXPECT_EQ(c.roomUid, "gone");
            EXPECT_FALSE(c.listSynced);
            EXPECT_FALSE(c.hasEncryption);
        }
    }
    // The rooms alone are the same rooms.
    EXPECT_EQ(w.server->view().rooms(), s.rooms);
}

TEST(OperatorView, InboxesWithNamesLookedUpAndKeysCut) {
    ServerWorld w;
    auto room = w.makeRoom("Keys");
    w.addMember(room, 20, "Owner");
    w.addMember(room, 10, "Other");
    {
        auto inbox = w.inbox(room, 20);
        // The lock covers just the edit. The enclosing block releases it before the view reads the
        // inbox.
        std::unique_lock lock(inbox->inboxMutex);
        inbox->Version = 4;
        inbox->Hash = "abc";
        // 10 is a registered client and 99 is nobody, so the two entries cover a name that is
        // found and one that is not.
        inbox->EncryptedKeys = {{10, "KEY10-long-text"}, {99, "k"}};
    }
    auto bare = w.makeRoom("Bare");
    // Unregistering removes the owner's name from the lookup but not the inbox, which must still
    // be listed.
    w.unregister(20);

    const std::vector<RoomInboxesSnapshot> keys = w.server->view().inboxes(room->UID);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].roomName, "Keys");
    EXPECT_TRUE(keys[0].encrypted);
    ASSERT_EQ(keys[0].inboxes.size(), 2u);
    // Inboxes come ordered by owner uid: 10 stands first although 20 joined earlier.
    EXPECT_EQ(keys[0].inboxes[0].owner, 10);
    EXPECT_EQ(keys[0].inboxes[0].ownerName, "Other");
    // Each key is shown as its full length and at most its first six characters: "KEY10-long-text"
    // becomes 15 and "KEY10-", while the one-character "k" stays whole with length 1.
    EXPECT_EQ(keys[0].inboxes[1],
              (InboxSnapshot{.owner = 20,
                             .ownerName = std::nullopt,  // no longer registered
                             .version = 4,
                             .hash = "abc",
                             .keys = {{10, "Other", 15, "KEY10-"}, {99, std::nullopt, 1, "k"}}}));

    // A room without inboxes is there, empty; every room without a filter; no room for an unknown UID.
    const auto bareOnly = w.server->view().inboxes(bare->UID);
    ASSERT_EQ(bareOnly.size(), 1u);
    EXPECT_TRUE(bareOnly[0].inboxes.empty());
    EXPECT_EQ(w.server->view().inboxes().size(), 2u);
    EXPECT_TRUE(w.server->view().inboxes("no-such-room").empty());
}

TEST(OperatorView, TokensHandshakesAndSettings) {
    Config cfg;
    cfg.Server.Address = "127.0.0.1";
    cfg.Server.Port = 4100;
    cfg.Server.ServerName = "Operators";
    cfg.Server.MaxUsers = 50;
    cfg.Server.ServerPasswordEnabled = true;
    cfg.Server.StatusBar = 1;
    ServerWorld w(cfg);

    auto room = w.makeRoom("Tok");
    const auto now = WallClock::now();
    // Already expired, yet the view has to list it: reading tokens does not filter by time. Its
    // issuer, 7, does not appear in the expected snapshot.
    room->putToken("b-key", RoomToken{"tmpAAA...", now - std::chrono::seconds(1), false, 7});
    room->putToken("a-key", RoomToken{"perm12...", {}, true});
    // The result is empty for an unknown room, so it is asserted before being dereferenced. Tokens
    // come back in key order, a-key before b-key, not in the order they were put in.
    const auto tokens = w.server->view().roomTokens(room->UID);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(*tokens,
              (RoomTokensSnapshot{.roomUid = room->UID,
                                  .roomName = "Tok",
                                  .tokens = {{"a-key", "perm12...", {}, true},
                                             {"b-key", "tmpAAA...", now - std::chrono::seconds(1), false}}}));
    EXPECT_FALSE(w.server->view().roomTokens("no-such-room"));

    auto e = w.entryFor("joiner", "room", "", 7000);
    e->HandshakeSessionID = "session-1";
    e->Retries = 2;
    ASSERT_TRUE(w.server->handshakes().insert(e).inserted);
    EXPECT_EQ(w.server->view().handshakes(), (std::vector<HandshakeSnapshot>{{.sessionId = "session-1",
                                                                              .uid = e->UID,
                                                                              .address = UdpAddr{kLoopback, 7000},
                                                                              .status = 2,
                                                                              .retries = 2}}));
    EXPECT_EQ(w.server->view().counters().handshakesInProgress, 1u);

    // The settings mirror the Config given to the constructor. StatusBar = 1 turns into true, and
    // isPublic is false without having been set here.
    const OperatorSettings s = w.server->view().settings();
    EXPECT_EQ(s.bindAddress, "127.0.0.1");
    EXPECT_EQ(s.port, 4100);
    EXPECT_EQ(s.serverName, "Operators");
    EXPECT_EQ(s.maxUsers, 50);
    EXPECT_FALSE(s.isPublic);
    EXPECT_TRUE(s.passwordProtected);
    EXPECT_TRUE(s.statusBarAtStart);
}

// A state saver that answers background saves as told.
class ScriptedSaver final : public StateSaver {
public:
    // Commit and Fail run the callback with true and false. Drop returns without running it.
    enum class Answer { Commit, Fail, Drop };
    explicit ScriptedSaver(Answer a) : answer_(a) {}
    bool saveState() override { return answer_ == Answer::Commit; }
    void saveStateAsync() override {}
    // Joining the thread means the callback has finished when this returns, so the captured this
    // stays valid and figures_ is not read while it is being written.
    void saveStateAsync(std::function<void(bool)> done) override {
        if (answer_ == Answer::Drop) return;  // closed: the callback is dropped unrun
        // Answered from the saving thread, as the store does.
        std::thread([this, done = std::move(done)] {
            // The figures are set before done runs, so whoever the callback wakes already finds
            // the duration of this save.
            figures_.saves = 1;
            figures_.lastDurationSeconds = 0.25;
            done(answer_ == Answer::Commit);
        }).join();
    }
    SaveFigures saveFigures() const override { return figures_; }

private:
    const Answer answer_;
    SaveFigures figures_;
};

TEST(OperatorCommands, SaveNowReportsTheSavesOutcomeAndDuration) {
    using Answer = ScriptedSaver::Answer;
    // A failed save still reports how long it took. A dropped one has no duration at all, since no
    // save ran.
    const struct {
        Answer answer;
        SaveOutcome want;
    } cases[] = {
        {Answer::Commit, {true, std::chrono::duration<double>(0.25)}},
        {Answer::Fail, {false, std::chrono::duration<double>(0.25)}},
        {Answer::Drop, {false, {}}},  // the store closed first: not committed, and no wait for ever
    };
    for (const auto& c : cases) {
        ServerWorld w;
        w.server->setStateSaver(std::make_shared<ScriptedSaver>(c.answer));
        // The control needs a console writer; pointing it at /dev/null keeps its output out of the
        // test log.
        std::FILE* devNull = std::fopen("/dev/null", "w");
        SafeConsoleWriter writer(devNull);
        ProcessControl control(*w.server, writer);
        // With Drop the callback is destroyed without being called, and saveNow has to return on
        // that too, or the test would hang here.
        const SaveOutcome got = control.saveNow();
        EXPECT_EQ(got.committed, c.want.committed) << static_cast<int>(c.answer);
        EXPECT_EQ(got.duration, c.want.duration) << static_cast<int>(c.answer);
        // The counters read the installed saver's figures.
        EXPECT_EQ(w.server->view().counters().saves.saves, c.answer == Answer::Drop ? 0u : 1u);
        std::fclose(devNull);
    }
}

}  // namespace
}  // namespace ostrel::test_support
