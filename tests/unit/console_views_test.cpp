// The console's views over a server's services: exact lines, sorting, "N/A"
// and short values, and client-chosen names escaped on their way to the
// terminal.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "console/format.h"
#include "console/views.h"
#include "server_world.h"

using namespace std::chrono_literals;
using namespace ostrel;
using namespace ostrel::console;
using ostrel::test_support::ServerWorld;

namespace {

ViewSources sourcesOf(ServerWorld& w) {
    return ViewSources{w.server->clients(), w.server->rooms(), w.server->handshakes(), w.server->inboxes()};
}

// The view's lines, each time stamp "HH:MM:SS | " replaced by "T | ".
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(std::regex_replace(line, std::regex(R"(^\d\d:\d\d:\d\d \| )"), "T | "));
    return out;
}

const auto kNow = std::chrono::system_clock::now();

}  // namespace

TEST(ConsoleViews, EmptyServer) {
    ServerWorld w;
    const ViewSources s = sourcesOf(w);
    const struct {
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {displayTree(s, kNow), {"", "T | The server is empty."}},
        {displayUsers(s, kNow), {"", "T | No users connected."}},
        {displayRooms(s, kNow), {"", "T | No active rooms."}},
        {displayHandshakeList(s, kNow), {"", "T | No waiting calls (handshake)."}},
        {displayPendingClients(s, "", kNow),
         {"", "T | Clients waiting for synchronization (pending_client_list):", "T | No waiting customers in any room."}},
        {displayPendingClients(s, "ABC", kNow),
         {"", "T | Clients waiting for synchronization (pending_client_list):",
          "T | No waiting customers in the UID room: ABC"}},
        {displayInboxes(s, "", kNow), {"", "T | Contents of SenderKey inboxes:", "T | No inboxes on the server."}},
        {displayRoomTokens(s, "no-such-room", kNow), {"T | Error: Room with UID 'no-such-room' does not exist."}},
    };
    for (const auto& c : cases) EXPECT_EQ(linesOf(c.text), c.want);
}

TEST(ConsoleViews, TreeUsersAndRooms) {
    ServerWorld w;
    auto room = w.makeRoom("Hall \x1b[2J");
    room->PasswordHash = "$2a$10$x";
    room->CreationTime = kNow - (24h + 2h + 3min + 4s);
    auto anna = w.addMember(room, 7, "Anna\nINFO: fake");
    anna->ConnectionTime = kNow - 90s;
    anna->RemoteAddr.store(UdpAddr{0x7f000002, 5555});
    w.addMember(room, 9, "Bob");
    w.unregister(9);  // still listed, no longer registered: counted, not shown
    // A client whose room is gone.
    auto lost = std::make_shared<Client>();
    lost->UID = 11;
    lost->Username = "Lost";
    lost->RoomUID = "gone";
    lost->ConnectionTime = kNow - 5s;
    lost->RemoteAddr.store(UdpAddr{0x0a000001, 1});
    w.server->clients().insert(lost);

    const ViewSources s = sourcesOf(w);
    EXPECT_EQ(linesOf(displayTree(s, kNow)),
              (std::vector<std::string>{"", "T | Server tree:", " └─ Room: Hall \\x1b[2J (2 users, HasPassword: true)",
                                        "   ├─ User: Anna\\nINFO: fake (UID: 7 IP: 127.0.0.2, Synced: true, Encrypt: true)"}));

    std::vector<std::string> users = linesOf(displayUsers(s, kNow));
    ASSERT_EQ(users.size(), 4u);
    EXPECT_EQ(users[1], "T | Connected users (2):");
    std::sort(users.begin() + 2, users.end());
    EXPECT_EQ(users[2],
              " - Anna\\nINFO: fake (UID: 7) | Room: Hall \\x1b[2J | IP: 127.0.0.2 | Uptime: 0d 0h 1m 30s | "
              "LIST_SYNCED: true | EncryptionEnabled: true");
    EXPECT_EQ(users[3],
              " - Lost (UID: 11) | Room: N/A | IP: 10.0.0.1 | Uptime: 0d 0h 0m 5s | LIST_SYNCED: false | "
              "EncryptionEnabled: false");

    EXPECT_EQ(linesOf(displayRooms(s, kNow)),
              (std::vector<std::string>{"", "T | Active rooms (1):",
                                        " - Hall \\x1b[2J (UID: " + room->UID +
                                            ") | Users: 2 | Uptime: 1d 2h 3m 4s | Encrypted: true | HasPassword: true"}));
}

TEST(ConsoleViews, PendingClientsSortedByRoomThenName) {
    ServerWorld w;
    auto r1 = w.makeRoom("One");
    auto r2 = w.makeRoom("Two");
    const auto waiting = [&](const std::shared_ptr<Room>& room, uint16_t uid, const std::string& name) {
        auto c = std::make_shared<Client>();
        c->UID = uid;
        c->Username = name;
        c->RemoteAddr.store(UdpAddr{0x7f000001, static_cast<uint16_t>(6000 + uid)});
        c->ConnectionTime = kNow;
        room->addPending(c);
    };
    waiting(r1, 3, "zed");
    waiting(r1, 4, "Ada");
    waiting(r2, 5, "mia");
    const std::string joined = dateTime(kNow);
    const auto block = [&](const std::shared_ptr<Room>& r, std::vector<std::pair<uint16_t, std::string>> users) {
        std::vector<std::string> out{" └─ Room: " + r->RoomName + " (UID: " + r->UID + ") - " +
                                     std::to_string(users.size()) + " waiting"};
        for (const auto& [uid, name] : users) {
            out.push_back("    ├─ User: " + name + " (UID: " + std::to_string(uid) + ")");
            out.push_back("    │  ├─ IP: 127.0.0.1:" + std::to_string(6000 + uid));
            out.push_back("    │  └─ Joined: " + joined);
        }
        return out;
    };
    std::vector<std::string> want{"", "T | Clients waiting for synchronization (pending_client_list):"};
    auto first = r1->UID < r2->UID ? r1 : r2, second = r1->UID < r2->UID ? r2 : r1;
    for (const auto& r : {first, second}) {
        auto b = r == r1 ? block(r1, {{4, "Ada"}, {3, "zed"}}) : block(r2, {{5, "mia"}});
        want.insert(want.end(), b.begin(), b.end());
    }
    EXPECT_EQ(linesOf(displayPendingClients(sourcesOf(w), "", kNow)), want);

    // A filter shows only that room; a room without waiting clients shows the reply.
    auto only = linesOf(displayPendingClients(sourcesOf(w), r2->UID, kNow));
    ASSERT_EQ(only.size(), 6u);
    EXPECT_EQ(only[2], block(r2, {{5, "mia"}})[0]);
    auto empty = w.makeRoom("Empty");
    EXPECT_EQ(linesOf(displayPendingClients(sourcesOf(w), empty->UID, kNow)).back(),
              "T | No waiting customers in the UID room: " + empty->UID);
}

TEST(ConsoleViews, InboxesWithShortValuesAndUnknownSenders) {
    ServerWorld w;
    auto room = w.makeRoom("Keys");
    w.addMember(room, 20, "Owner");
    w.addMember(room, 10, "Other");
    {
        auto inbox = w.inbox(room, 20);
        std::unique_lock lock(inbox->inboxMutex);
        inbox->Version = 4;
        inbox->Hash = "abc";  // shorter than six bytes: shown whole
        inbox->EncryptedKeys = {{10, "KEY10-long-text"}, {99, "k"}};
    }
    const std::string hash10 = w.inbox(room, 10)->Hash.substr(0, 6);
    EXPECT_EQ(linesOf(displayInboxes(sourcesOf(w), "", kNow)),
              (std::vector<std::string>{"", "T | Contents of SenderKey inboxes:",
                                        " └─ Room: Keys (UID: " + room->UID + ", Encrypted: true)",
                                        "    ├─ Inbox dla: Other (UID: 10) | Version: 0 | Hash: " + hash10 +
                                            "... | Key: 0",
                                        "    ├─ Inbox dla: Owner (UID: 20) | Version: 4 | Hash: abc... | Key: 2",
                                        "    │  ├─ From: Other (UID: 10) | Key: KEY10-...",
                                        "    │  ├─ From: N/A (UID: 99) | Key: k..."}));
    // An owner no longer registered is shown as N/A.
    w.unregister(20);
    EXPECT_NE(displayInboxes(sourcesOf(w), room->UID, kNow).find("Inbox dla: N/A (UID: 20)"), std::string::npos);
    // A filter naming a room without inboxes.
    auto bare = w.makeRoom("Bare");
    EXPECT_EQ(linesOf(displayInboxes(sourcesOf(w), bare->UID, kNow)).back(),
              "T | No inboxes in the UID room: " + bare->UID);
}

TEST(ConsoleViews, TokensPermanentFirstThenByKey) {
    ServerWorld w;
    auto room = w.makeRoom("Tok");
    const auto now = kNow;
    {
        room->putToken("b-key", RoomToken{"tmpAAA...", now - 1s, false});
        room->putToken("a-key", RoomToken{"tmpBBB...", now + 90400ms, false});
        room->putToken("z-key", RoomToken{"perm12...", {}, true});
    }
    EXPECT_EQ(linesOf(displayRoomTokens(sourcesOf(w), room->UID, now)),
              (std::vector<std::string>{
                  "T | Access tokens for room: Tok (UID: " + room->UID + ")",
                  " ├─ Token: perm12...              | Type: PERMANENT   | Status: Valid session",
                  " ├─ Token: tmpBBB...              | Type: Temporary   | Status: Expires in: 1m30s (" +
                      clockTime(now + 90400ms) + ")",
                  " └─ Token: tmpAAA...              | Type: Temporary   | Status: EXPIRED"}));
    auto none = w.makeRoom("None");
    EXPECT_EQ(linesOf(displayRoomTokens(sourcesOf(w), none->UID, now)),
              (std::vector<std::string>{"T | Access tokens for room: None (UID: " + none->UID + ")",
                                        " └─ No tokens assigned."}));
}

TEST(ConsoleViews, Handshakes) {
    ServerWorld w;
    auto e = w.entryFor("joiner", "room", "", 7000);
    e->HandshakeSessionID = "session-1";
    e->Retries = 2;
    ASSERT_TRUE(w.server->handshakes().insert(e).inserted);
    EXPECT_EQ(linesOf(displayHandshakeList(sourcesOf(w), kNow)),
              (std::vector<std::string>{"", "T | Waiting calls (1):",
                                        " - UID: " + std::to_string(e->UID) +
                                            " | IP: 127.0.0.1 | Status: 2 | Retries: 2 | TxID: session-1"}));
}
