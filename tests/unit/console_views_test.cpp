// The console's views over hand-built snapshots: exact lines, sorting, "N/A"
// and short values, and client-chosen names escaped on their way to the
// terminal. (What the snapshots hold of a running server: operator_view_test.)
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "console/format.h"
#include "console/views.h"

using namespace std::chrono_literals;
using namespace ostrel;
using namespace ostrel::console;

namespace {

// The view's lines, each time stamp "HH:MM:SS | " replaced by "T | ".
std::vector<std::string> linesOf(const std::string& text) {
    // getline drops the line ends, so a text that ends in a line feed gives no empty last entry,
    // while the blank line that opens many views stays as "". The regex is anchored at the line
    // start, so a time later in a line is left as it is.
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(std::regex_replace(line, std::regex(R"(^\d\d:\d\d:\d\d \| )"), "T | "));
    return out;
}

// One instant serves both as the views' current time and as the base of the snapshots' times.
// Uptimes are therefore exact differences, however long the tests take to run.
const auto kNow = std::chrono::system_clock::now();

// One flag sets both listSynced and hasEncryption, so the two columns of a client built here show
// the same value.
ClientSnapshot client(uint16_t uid, std::string name, std::string roomUid, UdpAddr addr, SystemTime connectedAt,
                      bool syncedAndEncrypted) {
    return ClientSnapshot{.uid = uid,
                          .username = std::move(name),
                          .roomUid = std::move(roomUid),
                          .address = addr,
                          .connectedAt = connectedAt,
                          .listSynced = syncedAndEncrypted,
                          .hasEncryption = syncedAndEncrypted};
}

// The room is created at kNow and encrypted, and it has no members, password or waiting clients
// until a test adds them.
RoomSnapshot room(std::string uid, std::string name) {
    return RoomSnapshot{.uid = std::move(uid), .name = std::move(name), .createdAt = kNow, .encrypted = true};
}

}  // namespace

// Each view has its own reply for nothing to show. The pending view prints its heading even then,
// and its reply depends on whether a room filter was given. The token view gets nullopt for a room
// that was not found and answers with one error line, without the leading blank line.
TEST(ConsoleViews, EmptyServer) {
    const RoomsAndClients s;
    const struct {
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {displayTree(s, kNow), {"", "T | The server is empty."}},
        {displayUsers(s, kNow), {"", "T | No users connected."}},
        {displayRooms(s.rooms, kNow), {"", "T | No active rooms."}},
        {displayHandshakeList({}, kNow), {"", "T | No waiting calls (handshake)."}},
        {displayPendingClients(s.rooms, "", kNow),
         {"", "T | Clients waiting for synchronization (pending_client_list):",
          "T | No waiting customers in any room."}},
        {displayPendingClients(s.rooms, "ABC", kNow),
         {"", "T | Clients waiting for synchronization (pending_client_list):",
          "T | No waiting customers in the UID room: ABC"}},
        {displayInboxes({}, "", kNow), {"", "T | Contents of SenderKey inboxes:", "T | No inboxes on the server."}},
        {displayRoomTokens(std::nullopt, "no-such-room", kNow),
         {"T | Error: Room with UID 'no-such-room' does not exist."}},
    };
    for (const auto& c : cases) EXPECT_EQ(linesOf(c.text), c.want);
}

TEST(ConsoleViews, TreeUsersAndRooms) {
    // The name holds a real escape byte followed by "[2J", a terminal sequence that clears the
    // screen. The views must print the byte as the four characters \x1b instead.
    RoomSnapshot hall = room("4f1c2d3e-0000-4000-8000-00000000a11a", "Hall \x1b[2J");
    hall.hasPassword = true;
    // 24h + 2h + 3min + 4s before kNow must come out as "1d 2h 3m 4s" in the room list below.
    hall.createdAt = kNow - (24h + 2h + 3min + 4s);
    // Bob is still listed but no longer registered: counted, not shown.
    hall.members = {{7, "Anna\nINFO: fake", 0}, {9, "Bob", 0}};
    RoomsAndClients s;
    s.rooms = {hall};
    s.clients = {client(7, "Anna\nINFO: fake", hall.uid, UdpAddr{0x7f000002, 5555}, kNow - 90s, true),
                 // A client whose room is gone.
                 client(11, "Lost", "gone", UdpAddr{0x0a000001, 1}, kNow - 5s, false)};

    // The room line counts the member list, hence 2 users, but a user line needs a client in
    // s.clients, so Bob has none. Lost hangs under no room and is missing from the tree
    // altogether. The line feed in Anna's name is printed as \n, so it can't start a line of its
    // own.
    EXPECT_EQ(linesOf(displayTree(s, kNow)),
              (std::vector<std::string>{
                  "", "T | Server tree:", " └─ Room: Hall \\x1b[2J (2 users, HasPassword: true)",
                  "   ├─ User: Anna\\nINFO: fake (UID: 7 IP: 127.0.0.2, Synced: true, Encrypt: true)"}));

    // Unlike the tree, this view goes by the registered clients: Anna and Lost are listed, Bob is
    // not. The size is asserted before the indexing below.
    std::vector<std::string> users = linesOf(displayUsers(s, kNow));
    ASSERT_EQ(users.size(), 4u);
    EXPECT_EQ(users[1], "T | Connected users (2):");
    // The test does not depend on the order of the user lines. Sorting starts at the third entry,
    // which keeps the blank line and the heading in place and puts Anna before Lost.
    std::sort(users.begin() + 2, users.end());
    EXPECT_EQ(users[2],
              " - Anna\\nINFO: fake (UID: 7) | Room: Hall \\x1b[2J | IP: 127.0.0.2 | Uptime: 0d 0h 1m 30s | "
              "LIST_SYNCED: true | EncryptionEnabled: true");
    // The room UID "gone" matches no snapshot, so the room is shown as N/A and the client still
    // gets its line.
    EXPECT_EQ(users[3],
              " - Lost (UID: 11) | Room: N/A | IP: 10.0.0.1 | Uptime: 0d 0h 0m 5s | LIST_SYNCED: false | "
              "EncryptionEnabled: false");

    // Users is the length of the member list here too, so Bob is counted.
    EXPECT_EQ(
        linesOf(displayRooms(s.rooms, kNow)),
        (std::vector<std::string>{"", "T | Active rooms (1):",
                                  " - Hall \\x1b[2J (UID: " + hall.uid +
                                      ") | Users: 2 | Uptime: 1d 2h 3m 4s | Encrypted: true | HasPassword: true"}));
}

TEST(ConsoleViews, PendingClientsSortedByRoomThenName) {
    // The rooms come in the directory's order, not by UID.
    RoomSnapshot r1 = room("uid-2", "One");
    RoomSnapshot r2 = room("uid-1", "Two");
    // Appends to the room passed by reference. The port is 6000 + uid, so the expected address can
    // be worked out from the UID alone: client 3 has port 6003.
    const auto waiting = [&](RoomSnapshot& r, uint16_t uid, const std::string& name) {
        r.pending.push_back(
            client(uid, name, r.uid, UdpAddr{0x7f000001, static_cast<uint16_t>(6000 + uid)}, kNow, false));
    };
    waiting(r1, 3, "zed");
    waiting(r1, 4, "Ada");
    waiting(r2, 5, "mia");
    // Has no waiting clients, so the unfiltered view must leave it out.
    RoomSnapshot empty = room("uid-3", "Empty");
    // The vector copies the rooms, so the waiting clients have to be added before this line.
    const std::vector<RoomSnapshot> rooms{r1, r2, empty};
    // Formatted with the same helper as the view, so the expectation holds in whatever time zone
    // the test runs.
    const std::string joined = dateTime(kNow);
    // Builds the expected lines of one room: its heading, then three lines per client, in the
    // order given. It does not sort, so the caller states the order the view has to produce.
    const auto block = [&](const RoomSnapshot& r, std::vector<std::pair<uint16_t, std::string>> users) {
        std::vector<std::string> out{" └─ Room: " + r.name + " (UID: " + r.uid + ") - " +
                                     std::to_string(users.size()) + " waiting"};
        for (const auto& [uid, name] : users) {
            out.push_back("    ├─ User: " + name + " (UID: " + std::to_string(uid) + ")");
            out.push_back("    │  ├─ IP: 127.0.0.1:" + std::to_string(6000 + uid));
            out.push_back("    │  └─ Joined: " + joined);
        }
        return out;
    };
    std::vector<std::string> want{"", "T | Clients waiting for synchronization (pending_client_list):"};
    // uid-1 comes before uid-2 although it was added second, and Ada before zed although zed
    // joined the list first.
    for (const auto& b : {block(r2, {{5, "mia"}}), block(r1, {{4, "Ada"}, {3, "zed"}})}) {
        want.insert(want.end(), b.begin(), b.end());
    }
    EXPECT_EQ(linesOf(displayPendingClients(rooms, "", kNow)), want);

    // A filter shows only that room; a room without waiting clients shows the reply.
    auto only = linesOf(displayPendingClients(rooms, r2.uid, kNow));
    // Blank line, heading, room line and the three lines of mia make six.
    ASSERT_EQ(only.size(), 6u);
    EXPECT_EQ(only[2], block(r2, {{5, "mia"}})[0]);
    EXPECT_EQ(linesOf(displayPendingClients(rooms, empty.uid, kNow)).back(),
              "T | No waiting customers in the UID room: " + empty.uid);
}

TEST(ConsoleViews, InboxesWithShortValuesAndUnknownSenders) {
    // Owner 20 has one key from a known sender and one whose sender name is nullopt, which has to
    // show as N/A.
    RoomInboxesSnapshot keys{.roomUid = "room-keys", .roomName = "Keys", .encrypted = true};
    // Listed out of owner order: the view shows them by owner UID.
    keys.inboxes = {
        InboxSnapshot{.owner = 20,
                      .ownerName = "Owner",
                      .version = 4,
                      .hash = "abc",  // shorter than six bytes: shown whole
                      .keys = {{10, "Other", 15, "KEY10-"}, {99, std::nullopt, 1, "k"}}},
        InboxSnapshot{.owner = 10, .ownerName = "Other", .version = 0, .hash = "d41d8cd98f00b204e9800998ecf8427e"},
    };
    RoomInboxesSnapshot bare{.roomUid = "room-bare", .roomName = "Bare", .encrypted = true};
    // These are copies: the name reset further down changes rooms[0] and leaves keys as it was.
    std::vector<RoomInboxesSnapshot> rooms{keys, bare};
    // Hashes and keys are cut to six characters and followed by dots: "d41d8cd9..." becomes
    // "d41d8c...", while "abc" has nothing to cut and still gets the dots. The room without
    // inboxes does not appear in the unfiltered view.
    EXPECT_EQ(
        linesOf(displayInboxes(rooms, "", kNow)),
        (std::vector<std::string>{
            "", "T | Contents of SenderKey inboxes:", " └─ Room: Keys (UID: " + keys.roomUid + ", Encrypted: true)",
            "    ├─ Inbox dla: Other (UID: 10) | Version: 0 | Hash: d41d8c... | Key: 0",
            "    ├─ Inbox dla: Owner (UID: 20) | Version: 4 | Hash: abc... | Key: 2",
            "    │  ├─ From: Other (UID: 10) | Key: KEY10-...", "    │  ├─ From: N/A (UID: 99) | Key: k..."}));
    // An owner no longer registered is shown as N/A.
    rooms[0].inboxes[0].ownerName.reset();
    // The view sorts for display without reordering its input, so inboxes[0] is still owner 20.
    EXPECT_NE(displayInboxes(rooms, keys.roomUid, kNow).find("Inbox dla: N/A (UID: 20)"), std::string::npos);
    // A filter naming a room without inboxes.
    EXPECT_EQ(linesOf(displayInboxes(rooms, bare.roomUid, kNow)).back(),
              "T | No inboxes in the UID room: " + bare.roomUid);
}

TEST(ConsoleViews, TokensPermanentFirstThenByKey) {
    const auto now = kNow;
    RoomTokensSnapshot tok{.roomUid = "room-tok", .roomName = "Tok"};
    tok.tokens = {
        {"a-key", "tmpBBB...", now + 90400ms, false},
        {"b-key", "tmpAAA...", now - 1s, false},
        {"z-key", "perm12...", {}, true},
    };
    // The permanent token leads although its key sorts last; the other two follow by key, not by
    // token text or expiry. 90.4 seconds left show as 1m30s, the fraction dropped, and a token one
    // second past its time is EXPIRED. The last line gets the closing branch.
    EXPECT_EQ(linesOf(displayRoomTokens(tok, tok.roomUid, now)),
              (std::vector<std::string>{
                  "T | Access tokens for room: Tok (UID: " + tok.roomUid + ")",
                  " ├─ Token: perm12...              | Type: PERMANENT   | Status: Valid session",
                  " ├─ Token: tmpBBB...              | Type: Temporary   | Status: Expires in: 1m30s (" +
                      clockTime(now + 90400ms) + ")",
                  " └─ Token: tmpAAA...              | Type: Temporary   | Status: EXPIRED"}));
    // A room that exists but has no tokens gets its heading and a note, unlike the error for an
    // unknown room.
    const RoomTokensSnapshot none{.roomUid = "room-none", .roomName = "None"};
    EXPECT_EQ(linesOf(displayRoomTokens(none, none.roomUid, now)),
              (std::vector<std::string>{"T | Access tokens for room: None (UID: " + none.roomUid + ")",
                                        " └─ No tokens assigned."}));
}

TEST(ConsoleViews, Handshakes) {
    const std::vector<HandshakeSnapshot> entries{
        {.sessionId = "session-1", .uid = 42, .address = UdpAddr{0x7f000001, 7000}, .status = 2, .retries = 2}};
    // The session id appears as TxID, and the address is shown without its port.
    EXPECT_EQ(linesOf(displayHandshakeList(entries, kNow)),
              (std::vector<std::string>{"", "T | Waiting calls (1):",
                                        " - UID: 42 | IP: 127.0.0.1 | Status: 2 | Retries: 2 | TxID: session-1"}));
}
