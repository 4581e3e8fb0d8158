// List hash, inbox hash, list fragments and share-token text.
#include <gtest/gtest.h>

#include <set>

#include "inbox/inbox_store.h"
#include "rooms/list_sync.h"
#include "rooms/token_rules.h"

namespace ostrel {
namespace {

// The key comes last and may be left out, as the list hash ignores it.
wire::UserInListInfo user(uint16_t uid, std::string name, int64_t role, std::string key = "") {
    wire::UserInListInfo u;
    u.uid = uid;
    u.username = std::move(name);
    u.publicKey = std::move(key);
    u.role = role;
    return u;
}

std::vector<uint16_t> uids(const std::vector<wire::UserInListInfo>& list) {
    std::vector<uint16_t> out;
    for (const auto& u : list) out.push_back(u.uid);
    return out;
}

TEST(ListHash, ConcatenatesUidNameRoleInUidOrderAndSortsInPlace) {
    // "7ann212bob0", whatever order the entries come in; public keys do not count.
    std::vector<wire::UserInListInfo> list = {user(12, "bob", 0, "KEY-B"), user(7, "ann", 2, "KEY-A")};
    EXPECT_EQ(calculateListHash(list), "93e179a108bb0a327626047601142e1c");
    // The caller's own vector is reordered by the hash call, so code holding positions into it
    // must not rely on them afterwards.
    EXPECT_EQ(uids(list), (std::vector<uint16_t>{7, 12}));
    EXPECT_EQ(calculateListHash({user(7, "ann", 2), user(12, "bob", 0, "other key")}),
              "93e179a108bb0a327626047601142e1c");

    // This is the MD5 of empty input: an empty list has an ordinary hash, not an empty string.
    EXPECT_EQ(calculateListHash({}), "d41d8cd98f00b204e9800998ecf8427e");
    // A negative role is written with its sign.
    EXPECT_EQ(calculateListHash({user(5, "eve", -1)}), "9f6a0c62a5a43aac34172edafa3a7c37");  // "5eve-1"

    // No separators: (1, "2a") and (12, "a") both give "12a0".
    EXPECT_EQ(calculateListHash({user(1, "2a", 0)}), "c59f84a56caca9aa8e7d9a4fc75a01a1");
    EXPECT_EQ(calculateListHash({user(12, "a", 0)}), "c59f84a56caca9aa8e7d9a4fc75a01a1");
}

// Names go into the hash, so entries with equal uids must keep their relative order, or the same
// input could hash differently.
TEST(ListHash, SortIsStableForEqualUids) {
    std::vector<wire::UserInListInfo> list = {user(3, "x", 0), user(1, "first", 0), user(1, "second", 0)};
    sortListByUid(list);
    ASSERT_EQ(uids(list), (std::vector<uint16_t>{1, 1, 3}));
    EXPECT_EQ(list[0].username, "first");
    EXPECT_EQ(list[1].username, "second");
}

// Each entry adds its sender's uid and then its encrypted key, without separators: "1" "ab" "12"
// "c".
TEST(InboxHash, EmptyConstantAndConcatenationInListOrder) {
    EXPECT_EQ(calculateInboxHash({}), "d41d8cd98f00b204e9800998ecf8427e");
    std::vector<wire::EncryptedSenderKeyEntry> keys(2);
    keys[0].fromUid = 1;
    keys[0].encryptedKey = "ab";
    keys[1].fromUid = 12;
    keys[1].encryptedKey = "c";
    EXPECT_EQ(calculateInboxHash(keys), "9090506497f45b53db729ccd2eb072e8");  // "1ab12c"
}

TEST(ListSyncFragments, GroupsOfThreeWithSelfAddedAndKeysPerRoomMode) {
    struct Case {
        const char* name;
        std::vector<wire::UserInListInfo> snapshot;
        bool encrypted;
        std::vector<std::vector<uint16_t>> expectUids;
    };
    // Self is given role 2 and a key, so that the cases can show which of its fields survive when
    // it has to be added.
    const wire::UserInListInfo self = user(4, "me", 2, "MYKEY");
    std::vector<wire::UserInListInfo> seven;
    // Deliberately out of order and already containing uid 4: the result must be sorted, cut into
    // groups of 3, 3 and 1, and list self once.
    for (uint16_t uid : {9, 1, 4, 7, 2, 3, 8}) seven.push_back(user(uid, "u" + std::to_string(uid), 0, "K"));
    const std::vector<Case> cases = {
        {"seven members", seven, true, {{1, 2, 3}, {4, 7, 8}, {9}}},
        {"exactly three", {user(4, "me", 0, "K"), user(2, "b", 2, "K"), user(6, "c", 0, "K")}, true, {{2, 4, 6}}},
        {"self missing is added", {user(6, "c", 0, "K"), user(2, "b", 2, "K")}, false, {{2, 4, 6}}},
        {"self only", {}, true, {{4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fragments = buildListSyncFragments(c.snapshot, self, c.encrypted);
        ASSERT_EQ(fragments.size(), c.expectUids.size());
        for (size_t i = 0; i < fragments.size(); ++i) {
            EXPECT_EQ(uids(fragments[i]), c.expectUids[i]);
            for (const auto& u : fragments[i]) {
                // Keys are present exactly when the room is encrypted. In the unencrypted case
                // they are removed even though the snapshot entries and self all have one.
                EXPECT_EQ(u.publicKey.empty(), !c.encrypted) << "uid " << u.uid;
                // The conversion to std::string makes this compare text rather than pointers.
                if (u.uid == 4 && c.name == std::string("self missing is added")) {
                    // The added entry for self carries role 0, not the role 2 of the `self` passed
                    // in.
                    EXPECT_EQ(u.role, 0);
                }
            }
        }
    }
}

// Decodes URL-safe base64 without padding (test helper).
std::vector<uint8_t> decodeUrlB64(const std::string& s) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : s) {
        // Expects characters of the alphabet only, since find gives npos for others; the token
        // test asserts this before decoding. Old bits shifted out of the top of `acc` are no
        // longer needed.
        acc = (acc << 6) | static_cast<uint32_t>(alphabet.find(ch));
        bits += 6;
        // Bits left over at the end are dropped: 22 characters carry 132 bits, which give 16 bytes
        // and 4 spare bits.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

TEST(RoomTokens, TwentyTwoUrlSafeCharactersOfAVersion4Uuid) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string t = makeRoomToken();
        ASSERT_EQ(t.size(), 22u) << t;
        ASSERT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << t;
        auto bytes = decodeUrlB64(t);
        ASSERT_EQ(bytes.size(), 16u);
        // The high half of byte 6 holds the UUID version, and the top two bits of byte 8 the
        // variant, binary 10.
        EXPECT_EQ(bytes[6] >> 4, 4) << t;
        EXPECT_EQ(bytes[8] >> 6, 2) << t;
        seen.insert(t);
    }
    // A repeated token would make the set smaller than the 64 rounds.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(RoomTokens, HashIsSha256HexOfExactTextAndDisplayFormIsSixCharacters) {
    EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The text is hashed without trimming, so a stray space gives a different hash.
    EXPECT_NE(hashToken(" abc"), hashToken("abc"));
    EXPECT_EQ(tokenDisplayForm("AbCdEfGhIjKlMnOpQrStUv"), "AbCdEf...");
    // A text shorter than six characters is shown whole, and the dots are still added.
    EXPECT_EQ(tokenDisplayForm("abc"), "abc...");
}

}  // namespace
}  // namespace ostrel
