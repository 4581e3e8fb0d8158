// The stored forms, free of the database: sealed records, RFC 3339 times, the
// age rule, client addresses and the JSON texts of rooms and clients.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crypto/aes_gcm.h"
#include "crypto/digest.h"
#include "logging_test_util.h"
#include "persist/record.h"
#include "persist/state_forms.h"

using namespace ostrel;
using namespace ostrel::persist;
using namespace std::chrono;

namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Keys made from different values differ in every byte, so keyOf(8) cannot stand in for keyOf(7).
StorageKey keyOf(uint8_t b) {
    StorageKey k;
    k.fill(b);
    return k;
}

// The nanoseconds are always added forward, also before 1970: at(-1, 999'999'999) is one
// nanosecond before the epoch, not almost two seconds.
SysTime at(int64_t seconds, int64_t nanos = 0) {
    return SysTime(duration_cast<SysTime::duration>(std::chrono::seconds(seconds) + nanoseconds(nanos)));
}

// 2023-11-14T22:13:20Z
constexpr int64_t kT = 1'700'000'000;

}  // namespace

// ---- sealed records ---------------------------------------------------------------------

TEST(SealedRecord, AesGcmMatchesTheKnownVectors) {
    // AES-256-GCM with an all-zero key and nonce (the GCM paper's test cases 13 and 14).
    const crypto::GcmKey key{};
    // The nonce is passed in here, whereas sealRecord picks its own. Fixed inputs are what make
    // the output comparable with published values.
    const std::array<uint8_t, 12> nonce{};
    auto empty = crypto::aes256GcmSeal(key, nonce, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(crypto::toHex(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
    // The output is the ciphertext followed by a 16-byte tag. No plaintext gave 32 hex digits, the
    // tag alone; these 16 bytes give 64.
    const std::vector<uint8_t> zeros(16, 0);
    auto block = crypto::aes256GcmSeal(key, nonce, zeros);
    ASSERT_TRUE(block.ok());
    EXPECT_EQ(crypto::toHex(*block), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
    auto opened = crypto::aes256GcmOpen(key, nonce, *block);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, zeros);
}

// A record is a 12-byte nonce, the ciphertext and a 16-byte tag, so this 12-byte text takes 40
// bytes. Using a nonce twice under one key breaks GCM, hence the check that the first 12 bytes
// differ. Opening needs just the key, as the nonce travels in the record.
TEST(SealedRecord, FreshNonceEachTimeAndBothOpen) {
    const auto key = keyOf(7);
    const auto plain = bytes("{\"n\":\"room\"}");
    auto a = sealRecord(key, plain);
    auto b = sealRecord(key, plain);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), 12 + plain.size() + 16);
    EXPECT_NE(std::vector<uint8_t>(a->begin(), a->begin() + 12), std::vector<uint8_t>(b->begin(), b->begin() + 12));
    EXPECT_NE(*a, *b);
    for (const auto* rec : {&*a, &*b}) {
        auto opened = openRecord(key, *rec);
        ASSERT_TRUE(opened.ok()) << opened.error().text;
        EXPECT_EQ(*opened, plain);
    }
}

TEST(SealedRecord, ShortAlteredOrForeignRecordsDoNotOpen) {
    const auto key = keyOf(7);
    auto good = sealRecord(key, bytes("payload"));
    ASSERT_TRUE(good.ok());
    // Flips one bit in a copy, so the good record stays intact for the other cases. With 7 bytes
    // of payload the record has 35: index 0 is in the nonce, 12 is the first byte of ciphertext
    // and 34 the last of the tag.
    auto flipped = [&](size_t at) {
        auto r = *good;
        r[at] ^= 0x01;
        return r;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> record;
        StorageKey key;
        const char* error;
    };
    // The length check covers the nonce alone: 11 bytes are too short, while 12 to 27 go on to
    // decryption and fail there for want of a whole tag. A wrong key and an altered byte give the
    // same error text.
    const std::vector<Case> cases = {
        {"empty", {}, key, "ciphertext too short"},
        {"11 bytes", std::vector<uint8_t>(11, 1), key, "ciphertext too short"},
        {"12 bytes: a nonce, no tag", std::vector<uint8_t>(12, 1), key, "message authentication failed"},
        {"27 bytes: one short of a tag", std::vector<uint8_t>(27, 1), key, "message authentication failed"},
        {"nonce altered", flipped(0), key, "message authentication failed"},
        {"ciphertext altered", flipped(12), key, "message authentication failed"},
        {"tag altered", flipped(good->size() - 1), key, "message authentication failed"},
        {"another key", *good, keyOf(8), "message authentication failed"},
    };
    for (const auto& c : cases) {
        auto r = openRecord(c.key, c.record);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().text, c.error) << c.what;
    }
}

// ---- times ----------------------------------------------------------------------------

TEST(StoredTimes, LocalZoneTextWithWholeSecondsOrTheFractionItHas) {
    struct Case {
        const char* tz;
        SysTime t;
        const char* seconds;
        const char* nano;
    };
    // POSIX zone strings count west as positive, so "<+0530>-5:30" lies 5:30 ahead of UTC and
    // 22:13:20 becomes 03:43:20 the next day. The seconds form cuts the fraction off without
    // rounding, and the nano form drops trailing zeros: 1000 ns is written as .000001. A default
    // SysTime is written as year 1 in UTC, whatever the zone.
    const std::vector<Case> cases = {
        {"UTC0", at(kT), "2023-11-14T22:13:20Z", "2023-11-14T22:13:20Z"},
        {"UTC0", at(kT, 500'000'000), "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.5Z"},
        {"<+0530>-5:30", at(kT, 123'456'789), "2023-11-15T03:43:20+05:30", "2023-11-15T03:43:20.123456789+05:30"},
        {"<-03>3", at(kT, 1'000), "2023-11-14T19:13:20-03:00", "2023-11-14T19:13:20.000001-03:00"},
        {"<-03>3", at(-1, 999'999'999), "1969-12-31T20:59:59-03:00", "1969-12-31T20:59:59.999999999-03:00"},
        {"<+0530>-5:30", SysTime{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        TzGuard tz(c.tz);
        EXPECT_EQ(formatRfc3339(c.t), c.seconds) << c.tz;
        EXPECT_EQ(formatRfc3339Nano(c.t), c.nano) << c.tz;
        // The nano form is the one read back, since the other has lost its fraction.
        EXPECT_EQ(parseRfc3339(c.nano), c.t) << c.nano;
    }
}

TEST(StoredTimes, ParsesRfc3339AndRefusesEverythingElse) {
    // A fraction needs one to nine digits, and the offset needs its colon. Lower-case "z" is
    // refused although RFC 3339 allows it. Year 1 is accepted for the zero instant alone, in any
    // offset: 01:00 at +01:00 is the same moment and also gives SysTime{}.
    const std::vector<std::pair<const char*, std::optional<SysTime>>> cases = {
        {"2023-11-14T22:13:20Z", at(kT)},
        {"2023-11-15T03:43:20.123456789+05:30", at(kT, 123'456'789)},
        {"2023-11-14T19:13:20.1-03:00", at(kT, 100'000'000)},
        {"2024-02-29T00:00:00Z", at(1'709'164'800)},
        {"0001-01-01T00:00:00Z", SysTime{}},
        {"0001-01-01T01:00:00+01:00", SysTime{}},
        {"", std::nullopt},
        {"2023-11-14 22:13:20Z", std::nullopt},
        {"2023-11-14T22:13:20", std::nullopt},
        {"2023-11-14T22:13:20z", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2023-13-01T00:00:00Z", std::nullopt},
        {"2023-11-14T24:00:00Z", std::nullopt},
        {"2023-11-14T22:60:00Z", std::nullopt},
        {"2023-11-14T22:13:20.Z", std::nullopt},
        {"2023-11-14T22:13:20.1234567891Z", std::nullopt},
        {"2023-11-14T22:13:20+0530", std::nullopt},
        {"2023-11-14T22:13:20+05:30 ", std::nullopt},
        {"0001-01-01T00:00:01Z", std::nullopt},  // before what the clock can hold
        {"9999-01-01T00:00:00Z", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parseRfc3339(text), want) << text;
}

TEST(StoredStateAge, StrictlyOlderThanTheMaximumIsDiscarded) {
    // With a zone other than UTC the saved text carries +02:00, so the ages come out right only if
    // the offset is honoured when reading.
    TzGuard tz("<+02>-2");
    const SysTime now = at(kT);
    struct Case {
        int64_t configured;
        seconds age;
        bool tooOld;
    };
    // The limit itself still passes: with 15 minutes, 900 seconds are kept and 901 discarded. A
    // negative age is a save time ahead of now, tolerated up to 60 seconds. That tolerance does
    // not grow with the maximum, as the last case shows: a year is allowed, yet 24 hours ahead is
    // refused.
    const std::vector<Case> cases = {
        {15, minutes(15), false},
        {15, minutes(15) + seconds(1), true},
        {0, minutes(15), false},  // below 1: 15 minutes
        {0, minutes(16), true},
        {-5, minutes(16), true},
        {1, seconds(60), false},
        {1, seconds(61), true},
        {60, minutes(59), false},
        {15, seconds(-30), false},  // saved a little "in the future": clock skew is tolerated
        {15, seconds(-60), false},
        {15, seconds(-61), true},  // further ahead: never restored, or it would never age out
        {60 * 24 * 365, hours(-24), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(storedStateTooOld(formatRfc3339(now - c.age), now, c.configured), c.tooOld)
            << "max " << c.configured << " age " << c.age.count() << " s";
    }
    // A save time that cannot be read counts as too old, so state of unknown age is not restored.
    EXPECT_TRUE(storedStateTooOld("", now, 15));
    EXPECT_TRUE(storedStateTooOld("not a time", now, 15));
    // Save times further from now than the clock's range reaches (its
    // difference would overflow) still compare: far past, far future.
    EXPECT_TRUE(storedStateTooOld("1718-11-14T22:13:20.1+01:30", now, 15));
    EXPECT_TRUE(storedStateTooOld("2261-12-31T23:59:59Z", now, 15));
    // The maximum here is 52,704,000 minutes, about a century, and the save time lies some 323
    // years back. A difference that wrapped around could pass for a small or negative age.
    EXPECT_TRUE(storedStateTooOld("1700-01-01T00:00:00Z", now, 100LL * 366 * 24 * 60));
    EXPECT_EQ(maxStateAge(0), minutes(15));
    EXPECT_EQ(maxStateAge(1), minutes(1));
}

// ---- addresses ------------------------------------------------------------------------------

TEST(StoredAddress, IPv4AndAUsablePortOnly) {
    // The port must be plain digits from 1 to 65535, with no sign and nothing after it, and the
    // host four decimal parts, so names and IPv6 are refused. In UdpAddr the first part is the
    // highest byte: 127 is the 0x7f of 0x7f000001.
    const std::vector<std::pair<const char*, std::optional<UdpAddr>>> cases = {
        {"127.0.0.1:4000", UdpAddr{0x7f000001, 4000}},
        {"0.0.0.0:1", UdpAddr{0, 1}},
        {"255.255.255.255:65535", UdpAddr{0xffffffff, 65535}},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:0", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:+80", std::nullopt},
        {"127.0.0.1:80x", std::nullopt},
        {"[::1]:4000", std::nullopt},
        {"::1:4000", std::nullopt},
        {"localhost:80", std::nullopt},
        {"1.2.3:80", std::nullopt},
        {" 127.0.0.1:80", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parseStoredAddress(text), want) << text;
    const UdpAddr a{0xc0000207, 54321};
    EXPECT_EQ(parseStoredAddress(formatStoredAddress(a)), a);
}

// ---- rows ---------------------------------------------------------------------------------------

TEST(StoredRows, RoomTextHasTheKeysInOrderAndAnEmptyListAsNull) {
    // The texts below end in "Z", which holds only while the local zone is UTC.
    TzGuard tz("UTC0");
    StoredRoom r;
    r.Name = "Alpha";
    r.CreationTime = at(kT, 250'000'000);
    r.PasswordHash = "$2b$10$hash";
    r.IsEncrypted = true;
    r.Tokens["h1"] = RoomToken{"abcdef...", at(kT + 3600), false, 9};
    r.Tokens["h2"] = RoomToken{"ghijkl...", SysTime{}, true, 0};
    // Given with owner 12 before owner 2, but written with "2" first. The order is by number, as
    // sorting the keys as text would put "12" first.
    r.Inboxes = {InboxContent{12, 3, "hh", {{2, "k2"}, {5, "k5"}}}, InboxContent{2, 0, "e", {}}};
    EXPECT_EQ(
        roomJson(r),
        R"({"n":"Alpha","c":"2023-11-14T22:13:20.25Z","p":"$2b$10$hash","e":true,)"
        R"("t":{"h1":{"Token":"abcdef...","Expiry":"2023-11-14T23:13:20Z","IsPermanent":false},)"
        R"("h2":{"Token":"ghijkl...","Expiry":"0001-01-01T00:00:00Z","IsPermanent":true}},)"
        R"("i":{"2":{"version":0,"hash":"e","keys":[]},)"
        R"("12":{"version":3,"hash":"hh","keys":[{"fromUid":2,"encryptedKey":"k2"},{"fromUid":5,"encryptedKey":"k5"}]}},)"
        R"("l":null})");

    // The second user has no public key. The member is then left out of the text, and reading it
    // back gives an empty string again.
    r.List = {{1, "ann", "PK1", 2}, {7, "bob", "", 0}};
    const std::string text = roomJson(r);
    EXPECT_NE(
        text.find(
            R"("l":[{"uid":1,"username":"ann","publicKey":"PK1","role":2},{"uid":7,"username":"bob","role":0}])"),
        std::string::npos)
        << text;

    auto back = parseRoomJson(text);
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(back->Name, r.Name);
    EXPECT_EQ(back->CreationTime, r.CreationTime);
    EXPECT_EQ(back->PasswordHash, r.PasswordHash);
    EXPECT_TRUE(back->IsEncrypted);
    ASSERT_EQ(back->Tokens.size(), 2u);
    EXPECT_EQ(back->Tokens["h1"].Token, "abcdef...");
    EXPECT_EQ(back->Tokens["h1"].Expiry, at(kT + 3600));
    EXPECT_FALSE(back->Tokens["h1"].IsPermanent);
    EXPECT_EQ(back->Tokens["h2"].Expiry, SysTime{});
    EXPECT_TRUE(back->Tokens["h2"].IsPermanent);
    ASSERT_EQ(back->Inboxes.size(), 2u);
    // The order of the inboxes after reading is left open, so each is matched by its owner. Any
    // owner other than 12 is compared with the entry for 2, where the check of OwnerUID catches a
    // stranger.
    for (const auto& in : back->Inboxes) {
        const auto& want = in.OwnerUID == 12 ? r.Inboxes[0] : r.Inboxes[1];
        EXPECT_EQ(in.OwnerUID, want.OwnerUID);
        EXPECT_EQ(in.Version, want.Version);
        EXPECT_EQ(in.Hash, want.Hash);
        // Fatal, because the loop below indexes both lists by the size of one.
        ASSERT_EQ(in.EncryptedKeys.size(), want.EncryptedKeys.size());
        for (size_t i = 0; i < in.EncryptedKeys.size(); ++i) {
            EXPECT_EQ(in.EncryptedKeys[i].fromUid, want.EncryptedKeys[i].fromUid);
            EXPECT_EQ(in.EncryptedKeys[i].encryptedKey, want.EncryptedKeys[i].encryptedKey);
        }
    }
    ASSERT_EQ(back->List.size(), 2u);
    EXPECT_EQ(back->List[0].uid, 1);
    EXPECT_EQ(back->List[0].publicKey, "PK1");
    EXPECT_EQ(back->List[0].role, 2);
    EXPECT_EQ(back->List[1].username, "bob");
    EXPECT_EQ(back->List[1].publicKey, "");
}

TEST(StoredRows, NullAndMissingMembersReadAsEmpty) {
    // Null, empty and absent collections must all read alike, since the writer itself stores an
    // empty user list as null. The last text puts the null one level down, in the keys of an
    // inbox.
    for (const char* text : {R"({"n":"x","t":null,"i":null,"l":null})", R"({"n":"x","t":{},"i":{},"l":[]})",
                             R"({"n":"x"})", R"({"n":"x","i":{"4":{"version":1,"hash":"h","keys":null}}})"}) {
        auto r = parseRoomJson(text);
        ASSERT_TRUE(r.ok()) << text << ": " << r.error().text;
        EXPECT_EQ(r->Name, "x");
        EXPECT_TRUE(r->Tokens.empty());
        EXPECT_TRUE(r->List.empty());
        EXPECT_EQ(r->CreationTime, SysTime{});
        for (const auto& in : r->Inboxes) EXPECT_TRUE(in.EncryptedKeys.empty()) << text;
    }
}

TEST(StoredRows, ClientTextAndItsRoundTrip) {
    StoredClient c;
    c.Username = "ann";
    c.Address = "127.0.0.1:4000";
    c.Role = 2;
    c.EncryptionEnabled = true;
    // Chosen to show the base64 variant: 0, 1, 2 become "AAEC" and 250 becomes "+g==", so it is
    // the standard alphabet with padding.
    c.SessionKey = {0, 1, 2, 250};
    // The largest 64-bit value. A JSON reader that went through a double would round it to 2^64
    // and lose the exact sequence number.
    c.OutboundSeq = 18'446'744'073'709'551'615ull;
    c.LastInboundSeq = 5;
    c.InboundMask = 31;
    EXPECT_EQ(
        clientJson(c),
        R"({"u":"ann","a":"127.0.0.1:4000","r":2,"e":true,"k":"AAEC+g==","o":18446744073709551615,"i":5,"m":31})");
    auto back = parseClientJson(clientJson(c));
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(back->Username, c.Username);
    EXPECT_EQ(back->Address, c.Address);
    EXPECT_EQ(back->Role, c.Role);
    EXPECT_TRUE(back->EncryptionEnabled);
    EXPECT_EQ(back->SessionKey, c.SessionKey);
    EXPECT_EQ(back->OutboundSeq, c.OutboundSeq);
    EXPECT_EQ(back->LastInboundSeq, c.LastInboundSeq);
    EXPECT_EQ(back->InboundMask, c.InboundMask);

    // An empty session key is written as null, not as an empty string, and must come back empty.
    StoredClient keyless;
    keyless.Address = "127.0.0.1:1";
    EXPECT_EQ(clientJson(keyless), R"({"u":"","a":"127.0.0.1:1","r":0,"e":false,"k":null,"o":0,"i":0,"m":0})");
    auto keylessBack = parseClientJson(clientJson(keyless));
    ASSERT_TRUE(keylessBack.ok());
    EXPECT_TRUE(keylessBack->SessionKey.empty());
}

TEST(StoredRows, WrongTypesAndOutOfRangeValuesAreErrors) {
    // User ids have 16 bits, so 65536 and 70000 are out of range both as a value and as an inbox's
    // key. Collections must have the right JSON type: an empty object does not pass for a list,
    // nor a list for an object.
    for (const char* room : {"", "not json", "[]", R"({"n":5})", R"({"e":"yes"})", R"({"c":"yesterday"})",
                             R"({"t":[]})", R"({"t":{"h":{"Expiry":"soon"}}})", R"({"i":{"x":{}}})",
                             R"({"i":{"70000":{}}})", R"({"i":{"1":{"version":-1}}})", R"({"i":{"1":{"keys":{}}}})",
                             R"({"i":{"1":{"keys":[{"fromUid":65536}]}}})", R"({"l":{}})", R"({"l":[{"uid":-1}]})",
                             R"({"l":[{"uid":1,"role":1.5}]})", R"({"l":[7]})"}) {
        auto r = parseRoomJson(room);
        EXPECT_FALSE(r.ok()) << room;
        // The expectation above does not end the test, so the error is read only when there is
        // one.
        if (!r.ok()) {
            EXPECT_FALSE(r.error().text.empty()) << room;
        }
    }
    // A document that is null is an error, although null members are accepted. 2147483648 is one
    // more than a signed 32-bit role can hold, "AAE" lacks its base64 padding, and 1e3 is refused
    // because it is written as a floating-point number, though its value is whole.
    for (const char* client : {"{", "null", R"({"u":1})", R"({"r":2147483648})", R"({"r":"2"})", R"({"k":"!!"})",
                               R"({"k":"AAE"})", R"({"o":-1})", R"({"m":1e3})", R"({"e":1})"}) {
        EXPECT_FALSE(parseClientJson(client).ok()) << client;
    }
}
