// Sender-key inboxes: deposits, the departure purge, hash verification and
// full synchronisation, on a server over the in-memory transport.
#include <map>

#include "server_world.h"
#include "wire/json_codec.h"

namespace ostrel::test_support {
namespace {

using wire::PacketType;
namespace ptype = client::ptype;

// A deposit as the dispatcher hands it over from the member of that UID.
void deposit(ServerWorld& w, uint16_t sender, const std::string& json) {
    // The sender is looked up when the call is made, so it must still be registered. The JSON may
    // name a different fromUid, which the refusal tests use.
    w.server->inboxes().handleDeposit(ServerWorld::as(w.server->clients().find(sender)),
                                      ServerWorld::inner(PacketType::SEND_ENCRYPTED_SENDER_KEY, json));
}

// The key is inserted without escaping, so it must not contain quotes or backslashes.
std::string depositJson(uint16_t from, uint16_t to, const std::string& key) {
    return R"({"fromUid":)" + std::to_string(from) + R"(,"toUid":)" + std::to_string(to) + R"(,"encryptedKey":")" +
           key + R"("})";
}

// Copies the list under the shared lock, so a caller can compare it without holding the lock while
// server tasks run.
std::vector<std::pair<uint16_t, std::string>> entries(const Inbox& inbox) {
    std::shared_lock lock(inbox.inboxMutex);
    std::vector<std::pair<uint16_t, std::string>> out;
    for (const auto& e : inbox.EncryptedKeys) out.emplace_back(e.fromUid, e.encryptedKey);
    return out;
}

// Sets list, version and hash under one exclusive lock, so nobody sees a hash that belongs to
// another list. The keys are stored in the order given; pass them sorted by fromUid, the order
// that deposits keep.
void setInbox(Inbox& inbox, std::vector<wire::EncryptedSenderKeyEntry> keys, uint64_t version) {
    std::unique_lock lock(inbox.inboxMutex);
    inbox.EncryptedKeys = std::move(keys);
    inbox.Version = version;
    inbox.Hash = calculateInboxHash(inbox.EncryptedKeys);
}

// Version and hash are read under separate locks, so the two calls describe the same state only
// when nothing changes the inbox in between.
uint64_t versionOf(const Inbox& inbox) {
    std::shared_lock lock(inbox.inboxMutex);
    return inbox.Version;
}
std::string hashOf(const Inbox& inbox) {
    std::shared_lock lock(inbox.inboxMutex);
    return inbox.Hash;
}

// The payload with its (random) transaction id left empty.
std::string withoutTx(const std::string& payload) {
    const std::string tx = jsonString(payload, "transactionId");
    std::string out = payload;
    // Replaces the first occurrence, which is the id field itself as it leads the payload. A
    // payload without an id is returned unchanged.
    if (!tx.empty()) out.replace(out.find(tx), tx.size(), "");
    return out;
}

// The notices of one type sent to a member, once there are `count` of them.
std::vector<Reply> waitNotices(ServerWorld& w, uint16_t uid, uint8_t type, size_t count) {
    // Returns whatever has arrived when polling ends, which can be fewer than count after a
    // time-out or more if extra notices came. Callers therefore assert the size themselves.
    std::vector<Reply> out;
    pollUntil([&] {
        // Rebuilt from all replies on each poll, so a notice is not counted twice.
        out = ofType(w.repliesTo(uid), type);
        return out.size() >= count;
    });
    return out;
}

// ---- deposits ----------------------------------------------------------------------

TEST(MembershipInboxDeposit, EntriesSortedByDepositorVersionPerDepositAndOneNoticeEach) {
    ServerWorld w;
    auto room = w.makeRoom("hall");
    w.addMember(room, 1, "owner");
    for (uint16_t uid : {9, 3, 5}) w.addMember(room, uid, "m" + std::to_string(uid));

    // Deposited out of order on purpose: 9, 3, 5 must end up as 3, 5, 9, which shows that the list
    // is ordered by depositor and not by arrival.
    for (uint16_t uid : {9, 3, 5}) {
        deposit(w, uid, depositJson(uid, 1, "k" + std::to_string(uid)));
    }
    auto inbox = w.inbox(room, 1);
    ASSERT_NE(inbox, nullptr);
    using E = std::vector<std::pair<uint16_t, std::string>>;
    EXPECT_EQ(entries(*inbox), (E{{3, "k3"}, {5, "k5"}, {9, "k9"}}));
    // A new inbox starts at version 0 and each deposit adds one.
    EXPECT_EQ(versionOf(*inbox), 3u);
    // The hash input joins each uid and key in list order, so the same entries in another order
    // would give another hash.
    EXPECT_EQ(hashOf(*inbox), "2cbb1ec2afa9c9cb15c142a57e0d2dd0");  // MD5 of "3k35k59k9"

    // The same key again: same list, a new version, a notice with the same hash.
    deposit(w, 5, depositJson(5, 1, "k5"));
    EXPECT_EQ(entries(*inbox), (E{{3, "k3"}, {5, "k5"}, {9, "k9"}}));
    // The version counts deposits and not changes: it rises to 4 although the list and its hash
    // are the same as at 3.
    EXPECT_EQ(versionOf(*inbox), 4u);
    // A newer key replaces the depositor's entry.
    deposit(w, 9, depositJson(9, 1, "new"));
    EXPECT_EQ(entries(*inbox), (E{{3, "k3"}, {5, "k5"}, {9, "new"}}));
    EXPECT_EQ(versionOf(*inbox), 5u);

    auto notes = w.capture->find("Sending a notification about adding/updating a key to your inbox");
    // Five deposits give five records, the repeated key included.
    ASSERT_EQ(notes.size(), 5u);
    EXPECT_EQ(attr(notes[2], "właściciel"), "owner");
    EXPECT_EQ(attr(notes[2], "nowy_hash"), "2cbb1ec2afa9c9cb15c142a57e0d2dd0");
    // Records follow the order of the deposits, so index 2 is the first one from uid 5 and index 3
    // its repetition.
    EXPECT_EQ(attr(notes[3], "nowy_hash"), "2cbb1ec2afa9c9cb15c142a57e0d2dd0");
    // One reliable notice in flight per deposit, each to the owner with the
    // deposited entry and the version and hash it made.
    EXPECT_TRUE(pollUntil([&] { return w.pendingTxIds().size() == 5u; }));
    auto sent = waitNotices(w, 1, ptype::InboxAddNotify, 5);
    ASSERT_EQ(sent.size(), 5u);
    std::map<std::string, std::string> got;  // sorted: the tasks may send them in any order
    // The payload without its id serves as the key and the id as the value. The versions 1 to 5
    // make all five keys distinct.
    for (const auto& n : sent) got[withoutTx(n.payload)] = jsonString(n.payload, "transactionId");
    // Each notice describes the list as its own deposit left it, not the final state. The first
    // hash covers only the entry of 9, the second those of 3 and 9, and the last one includes
    // "new" in place of "k9".
    const std::vector<std::string> want = {
        R"({"transactionId":"","newEntry":{"fromUid":9,"encryptedKey":"k9"},"newListVersion":1,)"
        R"("newListHash":"2f6706a4441d07c1a4bbe718f0ec56f1"})",
        R"({"transactionId":"","newEntry":{"fromUid":3,"encryptedKey":"k3"},"newListVersion":2,)"
        R"("newListHash":"55e71b55f6dc9eb489c2c53face86131"})",
        R"({"transactionId":"","newEntry":{"fromUid":5,"encryptedKey":"k5"},"newListVersion":3,)"
        R"("newListHash":"2cbb1ec2afa9c9cb15c142a57e0d2dd0"})",
        R"({"transactionId":"","newEntry":{"fromUid":5,"encryptedKey":"k5"},"newListVersion":4,)"
        R"("newListHash":"2cbb1ec2afa9c9cb15c142a57e0d2dd0"})",
        R"({"transactionId":"","newEntry":{"fromUid":9,"encryptedKey":"new"},"newListVersion":5,)"
        R"("newListHash":"f87c35be5625826270eee714c403687a"})",
    };
    // Collects the ids found in the datagrams, to show that they are the very transactions the
    // server is waiting on.
    std::vector<std::string> ids;
    for (const auto& text : want) {
        ASSERT_EQ(got.count(text), 1u) << text;
        ids.push_back(got[text]);
    }
    // The ids were gathered in the order of the expected texts, so they need sorting before the
    // comparison with the table's ids.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, w.pendingTxIds());
}

// A refused deposit leaves one warning and nothing else: no version changes, no notice is logged
// and no datagram is sent.
TEST(MembershipInboxDeposit, RefusedDeposits) {
    struct Case {
        const char* name;
        uint16_t sentFrom;  // the member whose session the packet arrives on
        std::string json;
        const char* warning;
        std::vector<std::pair<std::string, std::string>> attrs;
    };
    // Every case arrives on the session of member 3, so the logged source is port 40003 whatever
    // fromUid says. Uid 8 does have an inbox, but in another room, and is treated just like uid
    // 99, which has none. The last body has a string as fromUid and no key.
    const std::vector<Case> cases = {
        {"fromUid names another member",
         3,
         depositJson(5, 1, "k"),
         "Received SEND_ENCRYPTED_SENDER_KEY from unauthorized source",
         {{"payload_from", "5"}, {"actual_from", "127.0.0.1:40003"}}},
        {"fromUid not registered",
         3,
         depositJson(77, 1, "k"),
         "Received SEND_ENCRYPTED_SENDER_KEY from unauthorized source",
         {{"payload_from", "77"}, {"actual_from", "127.0.0.1:40003"}}},
        {"inbox in another room",
         3,
         depositJson(3, 8, "k"),
         "Attempting to send a key to a non-existent inbox",
         {{"to_uid", "8"}}},
        {"no such inbox",
         3,
         depositJson(3, 99, "k"),
         "Attempting to send a key to a non-existent inbox",
         {{"to_uid", "99"}}},
        {"undecodable",
         3,
         R"({"fromUid":"3","toUid":1})",
         "Invalid payload SEND_ENCRYPTED_SENDER_KEY",
         {{"from", "127.0.0.1:40003"}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ServerWorld w;
        auto room = w.makeRoom("hall");
        auto other = w.makeRoom("other");
        w.addMember(room, 1, "owner");
        w.addMember(room, 3, "m3");
        w.addMember(room, 5, "m5");
        w.addMember(other, 8, "m8");
        deposit(w, tc.sentFrom, tc.json);

        auto lines = w.capture->find(tc.warning);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, LogLevel::Warn);
        for (const auto& [k, v] : tc.attrs) EXPECT_EQ(attr(lines[0], k), v) << k;
        // Only the presence of an error text is checked, so the decoder's wording may change
        // freely.
        if (std::string(tc.warning) == "Invalid payload SEND_ENCRYPTED_SENDER_KEY") {
            EXPECT_NE(attr(lines[0], "error"), "<missing>");
        }
        const std::vector<std::pair<std::shared_ptr<Room>, uint16_t>> inboxes = {
            {room, 1}, {room, 3}, {room, 5}, {other, 8}};
        // The version is enough to show that an inbox was not touched, since even a deposit that
        // repeats a key raises it.
        for (const auto& [r, uid] : inboxes) EXPECT_EQ(versionOf(*w.inbox(r, uid)), 0u) << uid;
        EXPECT_TRUE(w.capture->find("Sending a notification about adding/updating a key to your inbox").empty());
        EXPECT_EQ(w.transport->count(), 0u);
    }
}

TEST(MembershipInboxDeposit, OwnInboxAndUnregisteredOwner) {
    ServerWorld w;
    auto room = w.makeRoom("hall");
    w.addMember(room, 1, "ann");
    w.addMember(room, 2, "bob");

    // A member may deposit into its own inbox.
    deposit(w, 1, depositJson(1, 1, "a"));
    EXPECT_EQ(versionOf(*w.inbox(room, 1)), 1u);
    EXPECT_EQ(hashOf(*w.inbox(room, 1)), "efaa153b0f682ae5170a3184fa0df28c");  // MD5 of "1a"
    EXPECT_EQ(w.capture->find("Sending a notification about adding/updating a key to your inbox").size(), 1u);

    // An owner that is no longer registered: the change stands, no notice, no record.
    w.unregister(2);
    // Unregistering takes bob out of the registry only; his inbox stays in the room, so the
    // deposit still finds it.
    deposit(w, 1, depositJson(1, 2, "a"));
    EXPECT_EQ(versionOf(*w.inbox(room, 2)), 1u);
    // The same hash as ann's inbox: both lists hold only the entry 1, "a", and the owner is not
    // part of the hash.
    EXPECT_EQ(hashOf(*w.inbox(room, 2)), "efaa153b0f682ae5170a3184fa0df28c");
    // Still the one record from ann's own deposit.
    EXPECT_EQ(w.capture->find("Sending a notification about adding/updating a key to your inbox").size(), 1u);
    EXPECT_TRUE(pollUntil([&] { return w.pendingTxIds().size() == 1u; }));
    auto sent = waitNotices(w, 1, ptype::InboxAddNotify, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(withoutTx(sent[0].payload),
              R"({"transactionId":"","newEntry":{"fromUid":1,"encryptedKey":"a"},"newListVersion":1,)"
              R"("newListHash":"efaa153b0f682ae5170a3184fa0df28c"})");
    EXPECT_TRUE(w.repliesTo(2).empty());
}

// ---- departure purge ----------------------------------------------------------------------

TEST(MembershipInboxPurge, ChangedInboxesGetNewVersionsRegisteredOwnersANotice) {
    ServerWorld w;
    auto room = w.makeRoom("hall");
    w.addMember(room, 1, "ann");
    w.addMember(room, 2, "bob");
    w.addMember(room, 3, "cy");
    w.addMember(room, 4, "dee");
    auto leaver = w.addMember(room, 7, "dan");
    setInbox(*w.inbox(room, 1), {{2, "b"}, {7, "x"}}, 4);
    setInbox(*w.inbox(room, 2), {{7, "x"}}, 1);
    setInbox(*w.inbox(room, 3), {{7, "x"}, {9, "z"}}, 2);
    setInbox(*w.inbox(room, 4), {{2, "b"}}, 5);
    // Kept for comparison, because dee's inbox must come out of the purge exactly as it went in.
    const std::string hash4 = hashOf(*w.inbox(room, 4));
    w.unregister(3);
    // The leaver is passed to the purge directly, so the purge has to work without finding it in
    // the registry.
    w.unregister(7);

    w.server->inboxes().purgeOnDeparture(room->UID, *leaver);

    // The leaver's own inbox is removed as a whole, not just its entries in the others.
    EXPECT_EQ(w.inbox(room, 7), nullptr);
    struct Want {
        uint16_t owner;
        uint64_t version;
        const char* hash;
    };
    // Each changed inbox goes up by one version: 4 to 5, 1 to 2 and 2 to 3. The hash covers what
    // is left, which is one entry for ann and cy and none for bob.
    for (const Want& want :
         {Want{1, 5, "f8bc2fbe2c937ea5b5e8839cbea69491"},  // MD5 of "2b"
          Want{2, 2, "d41d8cd98f00b204e9800998ecf8427e"}, Want{3, 3, "7a79e1f751d9af8fb0acc1bf72237a24"}}) {
        SCOPED_TRACE(want.owner);
        EXPECT_EQ(versionOf(*w.inbox(room, want.owner)), want.version);
        EXPECT_EQ(hashOf(*w.inbox(room, want.owner)), want.hash);
    }
    // No entry of 7 was in this list, so version 5 stays; an unchanged inbox gets no new version
    // from a purge.
    EXPECT_EQ(versionOf(*w.inbox(room, 4)), 5u);
    EXPECT_EQ(hashOf(*w.inbox(room, 4)), hash4);

    auto notes = w.capture->find("A notification has been sent about the key being removed from your inbox.");
    // Three inboxes changed, but only two owners are still registered to be told.
    ASSERT_EQ(notes.size(), 2u);
    std::vector<std::string> owners;
    for (const auto& n : notes) {
        owners.push_back(attr(n, "owner"));
        // The record names the leaver by username, which comes from the client passed in, since
        // uid 7 is no longer registered.
        EXPECT_EQ(attr(n, "removed_key_from"), "dan");
    }
    // The order in which the inboxes are visited is not part of the contract, so the names are
    // sorted first.
    std::sort(owners.begin(), owners.end());
    EXPECT_EQ(owners, (std::vector<std::string>{"ann", "bob"}));
    EXPECT_TRUE(pollUntil([&] { return w.pendingTxIds().size() == 2u; }));

    // The notices carry the owner's new version and hash.
    auto toAnn = waitNotices(w, 1, ptype::InboxRemoveNotify, 1);
    auto toBob = waitNotices(w, 2, ptype::InboxRemoveNotify, 1);
    ASSERT_EQ(toAnn.size(), 1u);
    ASSERT_EQ(toBob.size(), 1u);
    EXPECT_EQ(withoutTx(toAnn[0].payload), R"({"transactionId":"","fromUidToRemove":7,"newListVersion":5,)"
                                           R"("newListHash":"f8bc2fbe2c937ea5b5e8839cbea69491"})");
    EXPECT_EQ(withoutTx(toBob[0].payload), R"({"transactionId":"","fromUidToRemove":7,"newListVersion":2,)"
                                           R"("newListHash":"d41d8cd98f00b204e9800998ecf8427e"})");
    // Cy's inbox changed but its owner is unregistered; dee is registered but nothing changed.
    // Neither gets a datagram.
    EXPECT_TRUE(w.repliesTo(3).empty());
    EXPECT_TRUE(w.repliesTo(4).empty());
}

// ---- fragments ----------------------------------------------------------------------------

TEST(MembershipInboxSync, FragmentsOfTwoKeys) {
    // Five entries at two per fragment give three fragments of 2, 2 and 1.
    const std::vector<wire::EncryptedSenderKeyEntry> five = {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}};
    auto frags = buildInboxSyncFragments(five, 7, "h5");
    ASSERT_EQ(frags.size(), 3u);
    // Version and hash describe the whole inbox and are repeated in each fragment, so they do not
    // match the keys of a single one. The transaction id is still empty at this stage; fragments
    // in flight carry one.
    EXPECT_EQ(wire::toJson(frags[0]),
              R"({"transactionId":"","fragmentId":0,"isLast":false,"keys":[{"fromUid":1,"encryptedKey":"a"},)"
              R"({"fromUid":2,"encryptedKey":"b"}],"fullInboxVersion":7,"fullInboxHash":"h5"})");
    EXPECT_EQ(wire::toJson(frags[1]),
              R"({"transactionId":"","fragmentId":1,"isLast":false,"keys":[{"fromUid":3,"encryptedKey":"c"},)"
              R"({"fromUid":4,"encryptedKey":"d"}],"fullInboxVersion":7,"fullInboxHash":"h5"})");
    EXPECT_EQ(wire::toJson(frags[2]),
              R"({"transactionId":"","fragmentId":2,"isLast":true,"keys":[{"fromUid":5,"encryptedKey":"e"}],)"
              R"("fullInboxVersion":7,"fullInboxHash":"h5"})");

    // An even number of entries must not add an empty fragment at the end: four entries give two
    // fragments, and the second, though full, is marked as the last.
    auto four = buildInboxSyncFragments({{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}, 1, "h4");
    ASSERT_EQ(four.size(), 2u);
    EXPECT_FALSE(four[0].isLast);
    EXPECT_TRUE(four[1].isLast);
    EXPECT_EQ(four[1].keys.size(), 2u);

    // An empty inbox still gives one fragment without keys. It is marked as the last, so the
    // receiver learns the version, the hash and that the synchronisation is complete.
    auto none = buildInboxSyncFragments({}, 0, "d41d8cd98f00b204e9800998ecf8427e");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(wire::toJson(none[0]),
              R"({"transactionId":"","fragmentId":0,"isLast":true,"keys":[],"fullInboxVersion":0,)"
              R"("fullInboxHash":"d41d8cd98f00b204e9800998ecf8427e"})");
}

// ---- hash verification --------------------------------------------------------------------

TEST(MembershipInboxSync, HashVerification) {
    struct Case {
        const char* name;
        uint16_t sentFrom;
        std::string json;
        const char* record;  // nullptr: nothing logged
        int answer;          // the packet type sent back to ann, 0: nothing sent
    };
    const std::string hash = "efaa153b0f682ae5170a3184fa0df28c";
    // Hashes are compared character by character, so the same digits in upper case count as a
    // mismatch. A uid that is not the sender's own is ignored without a record or an answer,
    // whether or not that uid is registered.
    const std::vector<Case> cases = {
        {"match", 1, R"({"uid":1,"clientInboxHash":")" + hash + R"("})", "Inbox hash verification successful",
         ptype::InboxHashOk},
        {"upper case is a mismatch", 1, R"({"uid":1,"clientInboxHash":"EFAA153B0F682AE5170A3184FA0DF28C"})",
         "Inbox hash verification showed a mismatch (expected during initialization).", ptype::InboxHashMismatch},
        {"uid of another member", 2, R"({"uid":1,"clientInboxHash":")" + hash + R"("})", nullptr, 0},
        {"unregistered uid", 1, R"({"uid":50,"clientInboxHash":")" + hash + R"("})", nullptr, 0},
        {"undecodable", 1, R"({"uid":1,"clientInboxHash":5})", "Invalid payload INBOX_HASH_VERIFICATION", 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ServerWorld w;
        auto room = w.makeRoom("hall");
        w.addMember(room, 1, "ann");
        w.addMember(room, 2, "bob");
        setInbox(*w.inbox(room, 1), {{1, "a"}}, 1);
        // Counting all records, and not only the expected message, also reveals an unwanted extra
        // line.
        auto before = w.capture->all().size();
        w.server->inboxes().handleHashVerification(ServerWorld::as(w.server->clients().find(tc.sentFrom)),
                                                   ServerWorld::inner(PacketType::INBOX_HASH_VERIFICATION, tc.json));
        // Record and answer are read without polling, so both must be complete when the handler
        // returns.
        auto records = w.capture->all();
        auto answers = w.repliesTo(1);
        // Bob gets nothing in any case, not even when the request comes on his own session.
        EXPECT_TRUE(w.repliesTo(2).empty());
        if (tc.answer == 0) {
            EXPECT_TRUE(answers.empty());
        } else {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_TRUE(answers[0].opened);
            EXPECT_EQ(answers[0].type, tc.answer);
            // The result is expressed by the packet type alone; the payload stays empty.
            EXPECT_EQ(answers[0].payload, "");
        }
        if (!tc.record) {
            // A refused uid leaves no trace in the log, so the count must be unchanged.
            EXPECT_EQ(records.size(), before);
            continue;
        }
        ASSERT_EQ(records.size(), before + 1);
        const auto& r = records.back();
        EXPECT_EQ(r.message, tc.record);
        if (std::string(tc.name) == "upper case is a mismatch") {
            // A mismatch is logged at Info and not as a warning, since the message itself calls it
            // expected during initialization.
            EXPECT_EQ(r.level, LogLevel::Info);
            EXPECT_EQ(attr(r, "username"), "ann");
            EXPECT_EQ(attr(r, "clientHash"), "EFAA153B0F682AE5170A3184FA0DF28C");
            EXPECT_EQ(attr(r, "serverHash"), hash);
        } else if (std::string(tc.name) == "match") {
            EXPECT_EQ(r.level, LogLevel::Debug);
            EXPECT_EQ(attr(r, "username"), "ann");
        } else {
            EXPECT_EQ(attr(r, "from"), "127.0.0.1:40001");
        }
        // Verifying only reads the inbox, so the version set at the start stays. The cases without
        // a record have already left the loop body above.
        EXPECT_EQ(versionOf(*w.inbox(room, 1)), 1u);
    }
}

// ---- full synchronisation -------------------------------------------------------------------

class MembershipInboxFullSync : public ::testing::Test {
protected:
    // Five entries make three fragments, so there is a first, a middle and a last one to follow.
    // Version 9 is set directly and must appear in each of them.
    void SetUp() override {
        room = w.makeRoom("hall");
        member = w.addMember(room, 1, "ann");
        setInbox(*w.inbox(room, 1), {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}}, 9);
    }
    // A request naming uid, on the session of the member `from`.
    void request(uint16_t uid = 1, uint16_t from = 1) {
        // By default ann asks for her own inbox. Different values for uid and from make a request
        // on one member's session that names another.
        w.server->inboxes().handleFullSyncRequest(
            ServerWorld::as(w.server->clients().find(from)),
            ServerWorld::inner(PacketType::INBOX_FULL_SYNC_REQUEST, R"({"uid":)" + std::to_string(uid) + "}"));
    }
    // The one fragment in flight, once it is there.
    std::string nextFragment(const std::string& previous) {
        std::string tx;
        // Accepts only a single pending id that differs from the previous one. This skips a
        // fragment whose acknowledgement has not been processed yet, and two fragments in flight
        // at once would never satisfy it. When polling gives up, the result is empty, which the
        // callers assert against.
        pollUntil([&] {
            auto ids = w.pendingTxIds();
            if (ids.size() != 1 || ids[0] == previous) return false;
            tx = ids[0];
            return true;
        });
        return tx;
    }
    // The fragment datagram sent to ann under the transaction id.
    std::string fragmentPayload(const std::string& tx) {
        std::string payload;
        // Looks for the id among all replies, because fragments sent earlier stay in the list. The
        // result is empty if the datagram does not appear in time.
        pollUntil([&] {
            for (const auto& r : ofType(w.repliesTo(1), ptype::InboxSyncFragment)) {
                if (jsonString(r.payload, "transactionId") == tx) {
                    payload = r.payload;
                    return true;
                }
            }
            return false;
        });
        return payload;
    }

    // Declared first and so destroyed last, after the room and client pointers below have been
    // released.
    ServerWorld w;
    std::shared_ptr<Room> room;
    std::shared_ptr<Client> member;
};

TEST_F(MembershipInboxFullSync, FragmentsGoOneAtATimeAndASecondRequestWaitsForTheEnd) {
    request();
    // The flag marks a running synchronisation; while it is set, further requests are refused.
    ASSERT_TRUE(pollUntil([&] { return member->InboxSyncing.load(); }));

    // MD5 of "1a2b3c4d5e": the inbox as it was when the synchronisation began.
    const std::vector<std::string> want = {
        R"({"transactionId":"","fragmentId":0,"isLast":false,"keys":[{"fromUid":1,"encryptedKey":"a"},)"
        R"({"fromUid":2,"encryptedKey":"b"}],"fullInboxVersion":9,"fullInboxHash":"a78fcd9fb593b0654192c8ffcba9a254"})",
        R"({"transactionId":"","fragmentId":1,"isLast":false,"keys":[{"fromUid":3,"encryptedKey":"c"},)"
        R"({"fromUid":4,"encryptedKey":"d"}],"fullInboxVersion":9,"fullInboxHash":"a78fcd9fb593b0654192c8ffcba9a254"})",
        R"({"transactionId":"","fragmentId":2,"isLast":true,"keys":[{"fromUid":5,"encryptedKey":"e"}],)"
        R"("fullInboxVersion":9,"fullInboxHash":"a78fcd9fb593b0654192c8ffcba9a254"})",
    };
    std::string tx;
    for (int j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        // Passing the last id makes this wait for the following fragment. In the first round the
        // id is still empty and any single fragment will do.
        tx = nextFragment(tx);
        ASSERT_FALSE(tx.empty());
        EXPECT_EQ(withoutTx(fragmentPayload(tx)), want[j]);
        // Asks again while the first fragment is still unacknowledged, so the synchronisation is
        // certain to be running. The request must only log a line; a second run would put another
        // id in the table and the next call to nextFragment would fail.
        if (j == 0) {
            request();
            auto ignored =
                w.capture->find("Ignoring the request for a full inbox sync - the process is already in progress");
            ASSERT_EQ(ignored.size(), 1u);
            EXPECT_EQ(attr(ignored[0], "user"), "ann");
        }
        // The next fragment is sent only after this acknowledgement.
        w.ack(tx);
    }
    ASSERT_TRUE(w.waitLog("All inbox fragments successfully sent to the client."));
    // Polled separately, so the test does not rely on the flag being cleared before the final
    // record is written.
    EXPECT_TRUE(pollUntil([&] { return !member->InboxSyncing.load(); }));
    EXPECT_EQ(w.capture->find("Starting a full inbox sync for a client").size(), 1u);
    // Three datagrams in total: the ignored request added none and no fragment was sent twice.
    EXPECT_EQ(ofType(w.repliesTo(1), ptype::InboxSyncFragment).size(), 3u);

    // A request after the end is accepted: its first fragment goes out.
    request();
    // The replies accumulate over the test, so the three earlier fragments and the new first one
    // make four.
    EXPECT_TRUE(pollUntil([&] { return ofType(w.repliesTo(1), ptype::InboxSyncFragment).size() == 4u; }));
    EXPECT_EQ(w.capture->find("Starting a full inbox sync for a client").size(), 2u);
}

TEST_F(MembershipInboxFullSync, AFailedFragmentEndsTheSynchronisation) {
    request();
    std::string tx = nextFragment("");
    ASSERT_FALSE(tx.empty());
    // The first fragment is confirmed so that the failure falls on the second one, which is why
    // the warning names fragment 1.
    w.ack(tx);
    tx = nextFragment(tx);
    ASSERT_FALSE(tx.empty());
    // The member leaves: the reliable sender gives up at its next attempt, one
    // ACK wait (3 s of server time) later.
    w.unregister(1);
    // Moves the server's clock just past the ACK wait, so the sender makes its next attempt
    // without the test waiting 3 s.
    TestClock::advance(kAckWait + 500ms);
    ASSERT_TRUE(w.waitLog("Failed to send inbox fragment to client. Aborting synchronization.", 15s));
    auto warn = w.capture->find("Failed to send inbox fragment to client. Aborting synchronization.");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(attr(warn[0], "username"), "ann");
    EXPECT_EQ(attr(warn[0], "fragmentId"), "1");
    // The flag has to be cleared after a failure too, or later requests would be ignored as
    // already in progress. The fixture's pointer keeps the client readable after it was
    // unregistered.
    EXPECT_TRUE(pollUntil([&] { return !member->InboxSyncing.load(); }));
    // The abandoned fragment must also leave the table, and the third fragment must not have been
    // started.
    EXPECT_TRUE(w.pendingTxIds().empty());
    EXPECT_TRUE(w.capture->find("All inbox fragments successfully sent to the client.").empty());
}

TEST_F(MembershipInboxFullSync, RequestsForAnotherMemberAreIgnored) {
    w.addMember(room, 2, "bob");
    // Bob's session names ann; the next request is ann's own session naming a uid that is not
    // registered. Both must end before the flag is set or anything is sent.
    request(1, 2);
    request(50, 1);
    EXPECT_FALSE(member->InboxSyncing.load());
    EXPECT_TRUE(w.capture->find("Starting a full inbox sync for a client").empty());
    EXPECT_EQ(w.transport->count(), 0u);
}

// ---- the sender of an inbox packet -----------------------------------------------------------

// A member acts on inboxes only as itself. Its envelope is authentic under its
// own key, but it arrives from the registered address of another member (a
// shared NAT mapping, or a forged source address): a payload naming that other
// member is refused, and the same packet naming the sender is honoured.
TEST(MembershipInboxSender, AMemberCannotActAsAnotherFromThatMembersAddress) {
    struct Case {
        const char* name;
        uint8_t type;
        // Plain function pointers, so the lambdas in the table cannot capture anything and receive
        // the world, the room and the uid as arguments.
        std::string (*payload)(uint16_t named);
        // Whether the server acted for the member of that UID.
        bool (*actedFor)(ServerWorld& w, const std::shared_ptr<Room>& room, uint16_t uid);
        const char* refusal;  // the line a refused packet writes; nullptr: none
    };
    const Case cases[] = {
        {"deposit", ptype::SendEncryptedSenderKey, [](uint16_t named) { return depositJson(named, 1, "k"); },
         [](ServerWorld& w, const std::shared_ptr<Room>& room, uint16_t uid) {
             // The owner's inbox holds an entry under a uid only if a deposit was accepted in that
             // uid's name.
             for (const auto& [from, key] : entries(*w.inbox(room, 1))) {
                 if (from == uid) return true;
             }
             return false;
         },
         "Received SEND_ENCRYPTED_SENDER_KEY from unauthorized source"},
        {"hash verification", ptype::InboxHashVerification,
         [](uint16_t named) { return R"({"uid":)" + std::to_string(named) + R"(,"clientInboxHash":"x"})"; },
         [](ServerWorld& w, const std::shared_ptr<Room>&, uint16_t uid) {
             // Answered to the member's address, sealed under the member's key.
             const UdpAddr at = w.server->clients().find(uid)->RemoteAddr.load();
             // The hash "x" matches no inbox, so a request that is honoured must be answered with
             // a mismatch.
             return !ofType(w.repliesTo(at, ServerWorld::keyOf(uid)), ptype::InboxHashMismatch).empty();
         },
         nullptr},
        {"full sync", ptype::InboxFullSyncRequest,
         [](uint16_t named) { return R"({"uid":)" + std::to_string(named) + "}"; },
         [](ServerWorld& w, const std::shared_ptr<Room>&, uint16_t uid) {
             // Nobody acknowledges the first fragment here, so a synchronisation that was started
             // is still running when this is read.
             return w.server->clients().find(uid)->InboxSyncing.load();
         },
         nullptr},
    };
    constexpr uint16_t kSender = 3, kVictim = 5;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ServerWorld w;
        auto room = w.makeRoom("hall");
        w.addMember(room, 1, "owner");
        w.addMember(room, kSender, "mallory");
        w.addMember(room, kVictim, "victim");
        // Taken after the members are added, so that only lines caused by the packet count.
        const size_t linesBefore = w.capture->all().size();

        // Sent by member 3 under its own key, from the address of member 5 and with 5 as the uid
        // in the payload.
        w.fromMember(kSender, tc.type, tc.payload(kVictim), ServerWorld::addrOf(kVictim));
        EXPECT_FALSE(tc.actedFor(w, room, kVictim));
        if (tc.refusal) {
            auto lines = w.capture->find(tc.refusal);
            EXPECT_EQ(lines.size(), 1u);
            for (const auto& line : lines) {
                EXPECT_EQ(attr(line, "payload_from"), std::to_string(kVictim));
                // Port 40005 is 40000 + 5, the address the packet came from, and not the sender's
                // own 40003.
                EXPECT_EQ(attr(line, "actual_from"), "127.0.0.1:40005");
            }
        } else {
            // These two packet types are refused silently, so no line at all may be added.
            EXPECT_EQ(w.capture->all().size(), linesBefore);
        }

        // Only the named uid differs from the packet above. That it is accepted from the same
        // address shows that the session decides whom the server acts for, not the address.
        w.fromMember(kSender, tc.type, tc.payload(kSender), ServerWorld::addrOf(kVictim));
        EXPECT_TRUE(tc.actedFor(w, room, kSender));
        // Asked again after the accepted packet, since its effect must fall on the sender alone.
        EXPECT_FALSE(tc.actedFor(w, room, kVictim));
    }
}

}  // namespace
}  // namespace ostrel::test_support
