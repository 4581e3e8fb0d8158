// Packet catalogue and JSON codec: exact output bytes, strict decoding rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "wire/json_codec.h"
#include "wire/packets.h"

namespace ostrel::wire {
namespace {

// Pins down the packet numbers and the JSON text of the records, then the way decodeJson reads
// them back. The encoding tests compare whole strings, so key order, omitted fields and escapes
// all count. The decoding tests get a result object, whose ok() has to be checked before the
// record or the error text is read. Decoding is lenient about missing keys and their letter case
// but strict about value types and ranges, and its messages name the field by its path. Tests
// share no records; the last one decodes in two threads at once.
TEST(PacketCatalogue, ValuesAndNames) {
    struct Entry {
        PacketType type;
        uint8_t value;
        const char* name;
    };
    // Names are compared letter by letter, so the mixed-case ListSyncHashVerification and
    // PeriodicHashCheck have to stay as they are. The number is given apart from the enumerator so
    // that renumbering the enum is noticed.
    const Entry entries[] = {
        {PacketType::CONNECTION_REQUEST, 1, "CONNECTION_REQUEST"},
        {PacketType::JOIN_REQUEST_PENDING, 2, "JOIN_REQUEST_PENDING"},
        {PacketType::JOIN_REQUEST, 3, "JOIN_REQUEST"},
        {PacketType::JOIN_ACCEPTED, 4, "JOIN_ACCEPTED"},
        {PacketType::ACK, 5, "ACK"},
        {PacketType::FORCE_DISCONNECT, 6, "FORCE_DISCONNECT"},
        {PacketType::INVALID_PASSWORD, 7, "INVALID_PASSWORD"},
        {PacketType::STALE_PROBE, 8, "STALE_PROBE"},
        {PacketType::HEARTBEAT, 16, "HEARTBEAT"},
        {PacketType::DISCONNECT, 17, "DISCONNECT"},
        {PacketType::AUDIO, 18, "AUDIO"},
        {PacketType::PHONE_CALL, 20, "PHONE_CALL"},
        {PacketType::PHONE_CALL_END, 21, "PHONE_CALL_END"},
        {PacketType::LIST_SYNC_FRAGMENT, 32, "LIST_SYNC_FRAGMENT"},
        {PacketType::ListSyncHashVerification, 34, "ListSyncHashVerification"},
        {PacketType::LIST_SYNC_OK, 35, "LIST_SYNC_OK"},
        {PacketType::LIST_SYNC_MISMATCH, 36, "LIST_SYNC_MISMATCH"},
        {PacketType::INCREMENTAL_UPDATE, 38, "INCREMENTAL_UPDATE"},
        {PacketType::PeriodicHashCheck, 39, "PeriodicHashCheck"},
        {PacketType::SEND_ENCRYPTED_SENDER_KEY, 48, "SEND_ENCRYPTED_SENDER_KEY"},
        {PacketType::INBOX_ADD_NOTIFY, 49, "INBOX_ADD_NOTIFY"},
        {PacketType::INBOX_REMOVE_NOTIFY, 50, "INBOX_REMOVE_NOTIFY"},
        {PacketType::INBOX_HASH_VERIFICATION, 51, "INBOX_HASH_VERIFICATION"},
        {PacketType::INBOX_HASH_OK, 52, "INBOX_HASH_OK"},
        {PacketType::INBOX_HASH_MISMATCH, 53, "INBOX_HASH_MISMATCH"},
        {PacketType::INBOX_FULL_SYNC_REQUEST, 54, "INBOX_FULL_SYNC_REQUEST"},
        {PacketType::INBOX_SYNC_FRAGMENT, 56, "INBOX_SYNC_FRAGMENT"},
        {PacketType::SHARE_TOKEN_REQUEST, 64, "SHARE_TOKEN_REQUEST"},
        {PacketType::SHARE_TOKEN_RESPONSE, 65, "SHARE_TOKEN_RESPONSE"},
        {PacketType::SERVER_PASSWORD_CHECK, 80, "SERVER_PASSWORD_CHECK"},
        {PacketType::SERVER_PASSWORD_RESULT, 81, "SERVER_PASSWORD_RESULT"},
        {PacketType::ROOM_MANAGEMENT, 96, "ROOM_MANAGEMENT"},
        {PacketType::HEARTBEAT_ACK, 128, "HEARTBEAT_ACK"},
        {PacketType::PHONE_CALL_NOTIFY, 130, "PHONE_CALL_NOTIFY"},
        {PacketType::PHONE_CALL_END_NOTIFY, 131, "PHONE_CALL_END_NOTIFY"},
        {PacketType::PING, 152, "PING"},
        {PacketType::PONG, 153, "PONG"},
        {PacketType::ENCRYPTED, 254, "ENCRYPTED"},
    };
    for (const Entry& e : entries) {
        EXPECT_EQ(static_cast<uint8_t>(e.type), e.value) << e.name;
        // A missing name stops the test and shows the byte, converted to int because a uint8_t
        // would be streamed as a character. The look-ups by byte and by enumerator below must
        // agree.
        ASSERT_NE(packetTypeName(e.value), nullptr) << int(e.value);
        EXPECT_STREQ(packetTypeName(e.value), e.name);
        EXPECT_STREQ(packetTypeName(e.type), e.name);
    }
    // Every other byte value is not a packet type.
    int named = 0;
    // Adds 1 for each byte value that has a name. The loop above has shown that the listed values
    // have one, and they are all different, so equal counts mean that no unlisted value is named.
    // A new packet type therefore needs a row in the table too.
    for (int v = 0; v < 256; ++v) named += packetTypeName(static_cast<uint8_t>(v)) != nullptr;
    EXPECT_EQ(named, static_cast<int>(std::size(entries)));
    // 0 lies below the first type, 33 in the gap between 32 and 34, and 255 just above ENCRYPTED.
    EXPECT_EQ(packetTypeName(uint8_t{0}), nullptr);
    EXPECT_EQ(packetTypeName(uint8_t{33}), nullptr);
    EXPECT_EQ(packetTypeName(uint8_t{255}), nullptr);
}

// ---- encoding ----------------------------------------------------------------

TEST(JsonEncode, EveryRecordExactBytes) {
    // alice has a public key and bob has none, which shows that an empty publicKey is left out
    // while role 0 is still written. Both serve again as nested records, where the same rule has
    // to hold.
    const UserInListInfo alice{1, "alice", "QUJD", 2};
    const UserInListInfo bob{2, "bob", "", 0};
    struct Case {
        std::string got;
        const char* want;
    };
    // The braces fill members in declaration order, so moving a member in a struct changes what a
    // row means. Optional texts such as prevTransactionId, token or reason vanish when empty,
    // while zeros, false and empty lists are written. UINT64_MAX must keep all 20 digits, and
    // non-ASCII letters as in "pokój" pass through unescaped.
    const Case cases[] = {
        {toJson(AckPayload{"tx1"}), R"({"transactionId":"tx1"})"},
        {toJson(ForceDisconnectPayload{"SERVER_FULL"}), R"({"reason":"SERVER_FULL"})"},
        {toJson(ConnectionRequestPayload{"tx", "a2V5"}), R"({"transactionId":"tx","clientEphKey":"a2V5"})"},
        {toJson(JoinRequestPendingPayload{7, "hs", "", "c2Vy", "c2ln"}),
         R"({"uid":7,"handshakeSessionId":"hs","serverEphKey":"c2Vy","signature":"c2ln"})"},
        {toJson(JoinRequestPendingPayload{65535, "hs", "prev", "k", "s"}),
         R"({"uid":65535,"handshakeSessionId":"hs","prevTransactionId":"prev","serverEphKey":"k","signature":"s"})"},
        {toJson(JoinRequestPayload{3, "ala", "pokój", "", "tx", "hs", "", "", 6, ""}),
         R"({"uid":3,"username":"ala","roomName":"pokój","transactionId":"tx","handshakeSessionId":"hs","protocol":6})"},
        {toJson(JoinRequestPayload{3, "u", "r", "pw", "tx", "hs", "p", "tok", -1, "spw"}),
         R"({"uid":3,"username":"u","roomName":"r","roomPassword":"pw","transactionId":"tx","handshakeSessionId":"hs","prevTransactionId":"p","token":"tok","protocol":-1,"serverPassword":"spw"})"},
        {toJson(JoinAcceptedPayload{9, "tx", "hs", "tx", "ala"}),
         R"({"uid":9,"transactionId":"tx","handshakeSessionId":"hs","prevTransactionId":"tx","finalUsername":"ala"})"},
        {toJson(JoinAcceptedPayload{9, "tx", "hs", "", ""}),
         R"({"uid":9,"transactionId":"tx","handshakeSessionId":"hs"})"},
        {toJson(ServerPasswordCheckPayload{4, "secret", "hs"}),
         R"({"uid":4,"serverPassword":"secret","handshakeSessionId":"hs"})"},
        {toJson(ServerPasswordResultPayload{true, "OK"}), R"({"success":true,"reason":"OK"})"},
        {toJson(ServerPasswordResultPayload{false, ""}), R"({"success":false})"},
        {toJson(StaleSessionProbePayload{12, "aWQ="}), R"({"uid":12,"new_identity":"aWQ="})"},
        {toJson(UnencryptedPongPayload{"Test", false, "0.97.1-beta", 6, false}),
         R"({"name":"Test","password_protected":false,"version":"0.97.1-beta","protocol":6,"is_public":false})"},
        {toJson(bob), R"({"uid":2,"username":"bob","role":0})"},
        {toJson(alice), R"({"uid":1,"username":"alice","publicKey":"QUJD","role":2})"},
        {toJson(ListSyncFragmentPayload{"tx", 1, true, {alice, bob}}),
         R"({"transactionId":"tx","fragmentId":1,"isLast":true,"users":[{"uid":1,"username":"alice","publicKey":"QUJD","role":2},{"uid":2,"username":"bob","role":0}]})"},
        {toJson(ListSyncFragmentPayload{"tx", 0, false, {}}),
         R"({"transactionId":"tx","fragmentId":0,"isLast":false,"users":[]})"},
        // An 8-bit field is a number, not a character.
        {toJson(IncrementalUpdatePayload{2, bob, "tx"}),
         R"({"event":2,"user":{"uid":2,"username":"bob","role":0},"transactionId":"tx"})"},
        {toJson(ClientListHashVerificationPayload{5, "d41d8cd98f00b204e9800998ecf8427e"}),
         R"({"uid":5,"clientListHash":"d41d8cd98f00b204e9800998ecf8427e"})"},
        {toJson(PeriodicHashCheckPayload{5, "h"}), R"({"uid":5,"clientListHash":"h"})"},
        {toJson(EncryptedSenderKeyEntry{8, "ek"}), R"({"fromUid":8,"encryptedKey":"ek"})"},
        {toJson(SendEncryptedSenderKeyPayload{8, 9, "ek"}), R"({"fromUid":8,"toUid":9,"encryptedKey":"ek"})"},
        {toJson(InboxAddNotifyPayload{"tx", {8, "ek"}, UINT64_MAX, "h"}),
         R"({"transactionId":"tx","newEntry":{"fromUid":8,"encryptedKey":"ek"},"newListVersion":18446744073709551615,"newListHash":"h"})"},
        {toJson(InboxRemoveNotifyPayload{"tx", 8, 3, "h"}),
         R"({"transactionId":"tx","fromUidToRemove":8,"newListVersion":3,"newListHash":"h"})"},
        {toJson(InboxHashVerificationPayload{5, "h"}), R"({"uid":5,"clientInboxHash":"h"})"},
        {toJson(InboxFullSyncRequestPayload{5}), R"({"uid":5})"},
        // An empty inbox fragment carries an empty array, not null.
        {toJson(InboxSyncFragmentPayload{"tx", 0, true, {}, 0, "d41d8cd98f00b204e9800998ecf8427e"}),
         R"({"transactionId":"tx","fragmentId":0,"isLast":true,"keys":[],"fullInboxVersion":0,"fullInboxHash":"d41d8cd98f00b204e9800998ecf8427e"})"},
        {toJson(InboxSyncFragmentPayload{"tx", 2, false, {{1, "a"}, {2, "b"}}, 7, "h"}),
         R"({"transactionId":"tx","fragmentId":2,"isLast":false,"keys":[{"fromUid":1,"encryptedKey":"a"},{"fromUid":2,"encryptedKey":"b"}],"fullInboxVersion":7,"fullInboxHash":"h"})"},
        {toJson(ShareTokenRequestPayload{5, "room", "tx"}), R"({"uid":5,"roomName":"room","transactionId":"tx"})"},
        {toJson(ShareTokenResponsePayload{"AAAAAAAAAAAAAAAAAAAAAA", "tx"}),
         R"({"token":"AAAAAAAAAAAAAAAAAAAAAA","transactionId":"tx"})"},
        {toJson(PhoneCallNotifyPayload{"", "ala"}), R"({"username":"ala"})"},
        {toJson(PhoneCallNotifyPayload{"tx", "ala"}), R"({"transactionId":"tx","username":"ala"})"},
        {toJson(RoomManagementPayload{"tx", "kick", 5, ""}),
         R"({"transactionId":"tx","action":"kick","targetUid":5})"},
        {toJson(RoomManagementPayload{"tx", "demote_admin", 5, "why"}),
         R"({"transactionId":"tx","action":"demote_admin","targetUid":5,"reason":"why"})"},
        {toJson(std::vector<UserInListInfo>{}), "[]"},
        {toJson(std::vector<EncryptedSenderKeyEntry>{{1, "a"}}), R"([{"fromUid":1,"encryptedKey":"a"}])"},
    };
    // got is a std::string, so this compares content, byte for byte. A record with the right
    // values in another key order fails.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(JsonEncode, AppendsAfterExistingBytes) {
    std::string out(1, '\x05');  // e.g. a packet-type byte already in the buffer
    // The call must add to the string and not clear it, so that the type byte and the body can be
    // built in one buffer.
    appendJson(out, AckPayload{"t"});
    EXPECT_EQ(out, std::string("\x05") + R"({"transactionId":"t"})");
}

TEST(JsonEncode, StringEscapingAndInvalidUtf8) {
    struct Case {
        std::string in;
        std::string want;  // the JSON string literal, quotes included
    };
    // U+FFFD, the replacement character, in its three UTF-8 bytes. One is expected per rejected
    // byte, not per broken sequence: in E2 82 followed by x, E2 lacks its third byte and 82 cannot
    // start a character, so two replacements appear and the x survives.
    const std::string fffd = "\xEF\xBF\xBD";
    // The characters <, > and & and the separators U+2028 and U+2029 are escaped although JSON
    // does not demand it. Bytes 00, 01 and 1f become hexadecimal escapes, but 7f stays as it is.
    // That input is given its length of 4 because a plain literal would end at its first zero
    // byte.
    const Case cases[] = {
        {"plain / text", R"("plain / text")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
        {"\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")"},
        {"za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 \xE2\x82\xAC \xF0\x9F\x8E\xA4",
         "\"za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 \xE2\x82\xAC \xF0\x9F\x8E\xA4\""},
        {"a\xFF"
         "b",
         "\"a" + fffd + "b\""},                                         // byte that never occurs in UTF-8
        {"\x80", "\"" + fffd + "\""},                                   // stray continuation byte
        {"x\xC3", "\"x" + fffd + "\""},                                 // sequence cut at the end
        {"\xE2\x82x", "\"" + fffd + fffd + "x\""},                      // sequence cut before ASCII
        {"\xC0\x80", "\"" + fffd + fffd + "\""},                        // overlong NUL
        {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},             // encoded surrogate
        {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // above U+10FFFF
        {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},                   // U+10FFFF itself is fine
    };
    for (const Case& c : cases) {
        std::string out;
        appendJsonString(out, c.in);
        // PrintToString makes unprintable input bytes readable in the failure message, where the
        // raw text could not be told apart.
        EXPECT_EQ(out, c.want) << "input bytes: " << testing::PrintToString(c.in);
    }
    // The same rules apply inside records.
    EXPECT_EQ(toJson(PhoneCallNotifyPayload{"", "<\xFF>"}), "{\"username\":\"\\u003c" + fffd + "\\u003e\"}");
}

// ---- decoding ----------------------------------------------------------------

TEST(JsonDecode, JoinRequestFieldsAndKeyMatching) {
    // Ten fields get ten different values, so a key tied to the wrong member shows up at once.
    auto full = decodeJson<JoinRequestPayload>(
        R"({"uid":3,"username":"ala","roomName":"r","roomPassword":"pw","transactionId":"tx",)"
        R"("handshakeSessionId":"hs","prevTransactionId":"p","token":"tok","protocol":6,"serverPassword":"spw"})");
    ASSERT_TRUE(full.ok()) << full.error().text;
    EXPECT_EQ(full->uid, 3);
    EXPECT_EQ(full->username, "ala");
    EXPECT_EQ(full->roomName, "r");
    EXPECT_EQ(full->roomPassword, "pw");
    EXPECT_EQ(full->transactionId, "tx");
    EXPECT_EQ(full->handshakeSessionId, "hs");
    EXPECT_EQ(full->prevTransactionId, "p");
    EXPECT_EQ(full->token, "tok");
    EXPECT_EQ(full->protocol, 6);
    EXPECT_EQ(full->serverPassword, "spw");

    // Letter case of keys does not matter; unknown keys (of any kind) are ignored;
    // missing keys and nulls leave zero values.
    auto loose = decodeJson<JoinRequestPayload>(
        R"({"UID":5,"UserName":"b","ROOMNAME":"R","extra":{"uid":"x","a":[1,2.5,null]},"token":null,"Protocol":5})");
    ASSERT_TRUE(loose.ok()) << loose.error().text;
    // The uid inside "extra" belongs to a skipped value: it must neither replace the 5 nor raise a
    // type error, although it is a text.
    EXPECT_EQ(loose->uid, 5);
    EXPECT_EQ(loose->username, "b");
    EXPECT_EQ(loose->roomName, "R");
    EXPECT_EQ(loose->protocol, 5);
    EXPECT_EQ(loose->token, "");
    EXPECT_EQ(loose->transactionId, "");
    EXPECT_EQ(loose->serverPassword, "");

    // Several keys for one field: the last one wins.
    auto dup = decodeJson<JoinRequestPayload>(R"({"uid":1,"username":"a","Uid":2,"USERNAME":"c"})");
    ASSERT_TRUE(dup.ok());
    // The first key matches the field name exactly and the later one only when case is ignored,
    // yet the later one wins. Position decides, not closeness of spelling, so uid goes from 1 to
    // 2.
    EXPECT_EQ(dup->uid, 2);
    EXPECT_EQ(dup->username, "c");

    // An empty object is a success, because missing keys are not reported. uid 0 can thus mean
    // that the sender wrote 0 or nothing at all, and code that needs the field has to check its
    // value after decoding.
    auto empty = decodeJson<JoinRequestPayload>("{}");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->uid, 0);
    EXPECT_EQ(empty->protocol, 0);
    EXPECT_EQ(empty->username, "");
}

TEST(JsonDecode, InvalidPayloads) {
    struct Case {
        const char* json;
        const char* error;  // exact text, or nullptr when only the failure matters
    };
    // Messages give the field's own name and not the key as sent, so "UID" is reported as uid.
    // Notation counts as well as value: 5.0 and 1e3 are whole numbers but are refused for integer
    // fields. 65536 and 9223372036854775808 are each one above the largest value of their type. A
    // good username does not save a record whose uid is an array.
    const Case cases[] = {
        {R"({"uid":70000})", "json: cannot unmarshal number 70000 into field uid of type uint16"},
        {R"({"uid":65536})", nullptr},
        {R"({"uid":-1})", "json: cannot unmarshal number -1 into field uid of type uint16"},
        {R"({"uid":"5"})", "json: cannot unmarshal string into field uid of type uint16"},
        {R"({"UID":5.0})", "json: cannot unmarshal number 5 into field uid of type uint16"},
        {R"({"protocol":"6"})", "json: cannot unmarshal string into field protocol of type int64"},
        {R"({"protocol":1.5})", "json: cannot unmarshal number 1.5 into field protocol of type int64"},
        {R"({"protocol":1e3})", nullptr},
        {R"({"protocol":true})", "json: cannot unmarshal bool into field protocol of type int64"},
        {R"({"protocol":9223372036854775808})", nullptr},
        {R"({"username":5})", nullptr},
        {R"({"username":{"a":1}})", "json: cannot unmarshal object into field username of type string"},
        {R"({"username":["a"]})", "json: cannot unmarshal array into field username of type string"},
        {R"({"username":"ok","uid":[]})", nullptr},
        {"[]", "json: cannot unmarshal array into value of type JoinRequestPayload"},
        {R"("text")", nullptr},
        {"5", nullptr},
        {"null", nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {R"({"uid":)", nullptr},
        {R"({"uid":1}x)", nullptr},
        {R"({"uid":1} {"uid":2})", nullptr},
        {R"({uid:1})", nullptr},
    };
    // The rows at the end of the table concern the document itself: blank input, a cut-off object,
    // an unquoted key, and text or a second object after the first must all fail, even where the
    // first part alone would decode.
    for (const Case& c : cases) {
        auto r = decodeJson<JoinRequestPayload>(c.json);
        ASSERT_FALSE(r.ok()) << c.json;
        // rfind from position 0 can match only at the start, so this is a prefix test: 0 means the
        // text begins with "json: ", npos that it does not. It also covers the rows that give no
        // exact text.
        EXPECT_EQ(r.error().text.rfind("json: ", 0), 0u) << r.error().text;
        if (c.error) {
            EXPECT_EQ(r.error().text, c.error) << c.json;
        }
    }
}

TEST(JsonDecode, NumericRangesPerWidth) {
    // 255 and 256 lie on either side of the uint8 limit. Cut down to eight bits, 256 would turn
    // into 0 and pass unnoticed, so it has to be an error.
    auto event255 = decodeJson<IncrementalUpdatePayload>(R"({"event":255})");
    ASSERT_TRUE(event255.ok());
    EXPECT_EQ(event255->event, 255);
    auto event256 = decodeJson<IncrementalUpdatePayload>(R"({"event":256})");
    ASSERT_FALSE(event256.ok());
    EXPECT_EQ(event256.error().text, "json: cannot unmarshal number 256 into field event of type uint8");

    // 2^64 - 1 must arrive exactly, which rules out a detour through double: its 53-bit mantissa
    // would round the value to 2^64. One more is refused, and so is -1, which a plain unsigned
    // conversion would turn into this same maximum.
    auto u64max = decodeJson<InboxAddNotifyPayload>(R"({"newListVersion":18446744073709551615})");
    ASSERT_TRUE(u64max.ok()) << u64max.error().text;
    EXPECT_EQ(u64max->newListVersion, UINT64_MAX);
    EXPECT_FALSE(decodeJson<InboxAddNotifyPayload>(R"({"newListVersion":18446744073709551616})").ok());
    EXPECT_FALSE(decodeJson<InboxAddNotifyPayload>(R"({"newListVersion":-1})").ok());

    // The lowest int64 needs care because its magnitude, 2^63, does not fit into a positive int64.
    // Reading the digits first and negating afterwards would overflow.
    auto i64min = decodeJson<JoinRequestPayload>(R"({"protocol":-9223372036854775808})");
    ASSERT_TRUE(i64min.ok());
    EXPECT_EQ(i64min->protocol, INT64_MIN);
    // The largest uid that fits; InvalidPayloads has the matching 65536, which does not.
    auto uidMax = decodeJson<JoinRequestPayload>(R"({"uid":65535})");
    ASSERT_TRUE(uidMax.ok());
    EXPECT_EQ(uidMax->uid, 65535);
}

TEST(JsonDecode, NestedRecordsAndLists) {
    // Ignoring letter case and skipping unknown keys apply inside nested records as well: "USER"
    // and "Uid" are found, and "x" is passed over.
    auto update = decodeJson<IncrementalUpdatePayload>(
        R"({"event":1,"USER":{"Uid":4,"username":"b","publicKey":"k","role":2,"x":0},"transactionId":"t"})");
    ASSERT_TRUE(update.ok()) << update.error().text;
    EXPECT_EQ(update->event, 1);
    EXPECT_EQ(update->user.uid, 4);
    EXPECT_EQ(update->user.username, "b");
    EXPECT_EQ(update->user.publicKey, "k");
    EXPECT_EQ(update->user.role, 2);
    EXPECT_EQ(update->transactionId, "t");

    // The path joins outer and inner names with a dot. When the nested value itself is of the
    // wrong kind, as in the next case, the path stops at user and the type named is that of the
    // record.
    auto badNested = decodeJson<IncrementalUpdatePayload>(R"({"user":{"uid":"4"}})");
    ASSERT_FALSE(badNested.ok());
    EXPECT_EQ(badNested.error().text, "json: cannot unmarshal string into field user.uid of type uint16");
    auto userNotObject = decodeJson<IncrementalUpdatePayload>(R"({"user":[]})");
    ASSERT_FALSE(userNotObject.ok());
    EXPECT_EQ(userNotObject.error().text, "json: cannot unmarshal array into field user of type UserInListInfo");

    // The elements carry different subsets of keys, and the second spells uid in capitals, so
    // matching and optional keys are tried for each element.
    auto fragment = decodeJson<ListSyncFragmentPayload>(
        R"({"transactionId":"t","fragmentId":2,"isLast":true,"users":[{"uid":1,"username":"a"},{"UID":2,"role":2}]})");
    ASSERT_TRUE(fragment.ok()) << fragment.error().text;
    EXPECT_EQ(fragment->fragmentId, 2);
    EXPECT_TRUE(fragment->isLast);
    ASSERT_EQ(fragment->users.size(), 2u);
    EXPECT_EQ(fragment->users[0].uid, 1);
    EXPECT_EQ(fragment->users[0].username, "a");
    EXPECT_EQ(fragment->users[1].uid, 2);
    EXPECT_EQ(fragment->users[1].role, 2);

    // null leaves a list empty and a flag false, just like a missing key. A value of the wrong
    // kind is another matter: an object in place of users is refused further down.
    auto nullUsers = decodeJson<ListSyncFragmentPayload>(R"({"users":null,"isLast":null})");
    ASSERT_TRUE(nullUsers.ok());
    EXPECT_TRUE(nullUsers->users.empty());
    EXPECT_FALSE(nullUsers->isLast);
    auto nullKeys = decodeJson<InboxSyncFragmentPayload>(R"({"keys":null})");
    ASSERT_TRUE(nullKeys.ok());
    EXPECT_TRUE(nullKeys->keys.empty());

    // One bad element rejects the whole list, even after a good one. The message gives the list's
    // name and the element type but no index. An error inside an element adds the member to the
    // path, which makes it users.uid.
    auto badElement = decodeJson<ListSyncFragmentPayload>(R"({"users":[{"uid":1},5]})");
    ASSERT_FALSE(badElement.ok());
    EXPECT_EQ(badElement.error().text, "json: cannot unmarshal number 5 into field users of type UserInListInfo");
    auto badElementField = decodeJson<ListSyncFragmentPayload>(R"({"users":[{"uid":70000}]})");
    ASSERT_FALSE(badElementField.ok());
    EXPECT_EQ(badElementField.error().text,
              "json: cannot unmarshal number 70000 into field users.uid of type uint16");
    EXPECT_FALSE(decodeJson<ListSyncFragmentPayload>(R"({"users":{}})").ok());

    // The version and the hash come after the array, so this also shows that decoding carries on
    // correctly with the outer record once the list has ended.
    auto inbox = decodeJson<InboxSyncFragmentPayload>(
        R"({"transactionId":"t","fragmentId":0,"isLast":true,"keys":[{"fromUid":3,"encryptedKey":"e"}],"fullInboxVersion":9,"fullInboxHash":"h"})");
    ASSERT_TRUE(inbox.ok());
    ASSERT_EQ(inbox->keys.size(), 1u);
    EXPECT_EQ(inbox->keys[0].fromUid, 3);
    EXPECT_EQ(inbox->keys[0].encryptedKey, "e");
    EXPECT_EQ(inbox->fullInboxVersion, 9u);
    EXPECT_EQ(inbox->fullInboxHash, "h");
}

TEST(JsonDecode, ClientRequests) {
    // The requests here are well formed, and each ties the key names of one record to its members.
    // ASSERT guards the member reads, because a failed result has no record to look at.
    auto conn = decodeJson<ConnectionRequestPayload>(R"({"transactionId":"t","clientEphKey":"a2V5"})");
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(conn->transactionId, "t");
    EXPECT_EQ(conn->clientEphKey, "a2V5");

    auto check =
        decodeJson<ServerPasswordCheckPayload>(R"({"uid":4,"serverPassword":"p","handshakeSessionId":"h"})");
    ASSERT_TRUE(check.ok());
    EXPECT_EQ(check->uid, 4);
    EXPECT_EQ(check->serverPassword, "p");
    EXPECT_EQ(check->handshakeSessionId, "h");

    auto ack = decodeJson<AckPayload>(R"({"transactionId":"t"})");
    ASSERT_TRUE(ack.ok());
    EXPECT_EQ(ack->transactionId, "t");

    auto listHash = decodeJson<ClientListHashVerificationPayload>(R"({"uid":2,"clientListHash":"h"})");
    ASSERT_TRUE(listHash.ok());
    EXPECT_EQ(listHash->uid, 2);
    EXPECT_EQ(listHash->clientListHash, "h");
    // This record has the same keys as the one before but is a type of its own, so its key names
    // need their own check.
    auto periodic = decodeJson<PeriodicHashCheckPayload>(R"({"uid":2,"clientListHash":"h"})");
    ASSERT_TRUE(periodic.ok());
    EXPECT_EQ(periodic->clientListHash, "h");

    // The two uids differ so that a swap of sender and receiver is noticed; with equal values the
    // test would pass either way.
    auto deposit = decodeJson<SendEncryptedSenderKeyPayload>(R"({"fromUid":1,"toUid":2,"encryptedKey":"e"})");
    ASSERT_TRUE(deposit.ok());
    EXPECT_EQ(deposit->fromUid, 1);
    EXPECT_EQ(deposit->toUid, 2);
    EXPECT_EQ(deposit->encryptedKey, "e");

    auto inboxHash = decodeJson<InboxHashVerificationPayload>(R"({"uid":2,"clientInboxHash":"h"})");
    ASSERT_TRUE(inboxHash.ok());
    EXPECT_EQ(inboxHash->clientInboxHash, "h");
    auto fullSync = decodeJson<InboxFullSyncRequestPayload>(R"({"uid":2})");
    ASSERT_TRUE(fullSync.ok());
    EXPECT_EQ(fullSync->uid, 2);

    auto share = decodeJson<ShareTokenRequestPayload>(R"({"uid":2,"roomName":"r","transactionId":"t"})");
    ASSERT_TRUE(share.ok());
    EXPECT_EQ(share->roomName, "r");
    EXPECT_EQ(share->transactionId, "t");

    auto call = decodeJson<PhoneCallNotifyPayload>(R"({"transactionId":"t","username":"u"})");
    ASSERT_TRUE(call.ok());
    EXPECT_EQ(call->transactionId, "t");
    EXPECT_EQ(call->username, "u");

    auto manage = decodeJson<RoomManagementPayload>(
        R"({"transactionId":"t","action":"promote_admin","targetUid":7,"reason":"x"})");
    ASSERT_TRUE(manage.ok());
    EXPECT_EQ(manage->action, "promote_admin");
    EXPECT_EQ(manage->targetUid, 7);
    EXPECT_EQ(manage->reason, "x");
}

TEST(JsonDecode, TextsAreUnescapedAndInvalidUtf8Replaced) {
    // The raw literal hands the backslashes on to the decoder. Code 003c becomes <, the escapes
    // for quote, backslash and newline give one character each, and code 0105 becomes the two
    // UTF-8 bytes C4 85.
    auto escaped = decodeJson<PhoneCallNotifyPayload>(R"({"username":"\u003ca\"\\\n\u0105"})");
    ASSERT_TRUE(escaped.ok()) << escaped.error().text;
    EXPECT_EQ(escaped->username, "<a\"\\\n\xC4\x85");

    // Bad UTF-8 does not make decoding fail; each bad byte turns into U+FFFD, as it does when
    // encoding. C3 announces a two-byte character, but the next byte is the closing quote, which
    // must still end the text and not be swallowed.
    auto invalid = decodeJson<PhoneCallNotifyPayload>("{\"username\":\"a\xFF\xC3\"}");
    ASSERT_TRUE(invalid.ok()) << invalid.error().text;
    EXPECT_EQ(invalid->username, "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(JsonDecode, TopLevelLists) {
    std::string big = "[";
    for (int i = 1; i <= 200; ++i) {  // well beyond one datagram
        // The comma goes before each element except the first, since JSON allows none at either
        // end. The finished text has 6985 bytes, so it passes only if the decoder is not tied to a
        // packet-sized buffer.
        if (i > 1) big += ',';
        big += R"({"uid":)" + std::to_string(i) + R"(,"username":"member-)" + std::to_string(i) + R"("})";
    }
    big += "]";
    auto users = decodeJson<std::vector<UserInListInfo>>(big);
    ASSERT_TRUE(users.ok()) << users.error().text;
    ASSERT_EQ(users->size(), 200u);
    // Numbering starts at 1, so the last index, 199, holds uid 200. Checking the last element
    // shows that the end of the long text was read too.
    EXPECT_EQ((*users)[199].uid, 200);
    EXPECT_EQ((*users)[199].username, "member-200");

    // A list accepts null at the top level and comes out empty, whereas InvalidPayloads has null
    // refused for a record. A single object is not taken for a list of one.
    auto none = decodeJson<std::vector<UserInListInfo>>("null");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(decodeJson<std::vector<UserInListInfo>>(R"({"uid":1})").ok());

    auto keys = decodeJson<std::vector<EncryptedSenderKeyEntry>>(R"([{"fromUid":4,"encryptedKey":"k"}])");
    ASSERT_TRUE(keys.ok());
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ((*keys)[0].fromUid, 4);
}

// Each thread has its own parser: concurrent decoding must not mix documents.
TEST(JsonDecode, ConcurrentDecodersStayApart) {
    // The arguments are copied into each thread, and each worker gets the address of its own
    // counter, so neither a lock nor an atomic is needed. Errors are counted here and judged once
    // both threads have ended.
    auto worker = [](uint16_t uid, std::string name, int* failures) {
        const std::string json = R"({"uid":)" + std::to_string(uid) + R"(,"clientListHash":")" + name + R"("})";
        for (int i = 0; i < 2000; ++i) {
            auto r = decodeJson<PeriodicHashCheckPayload>(json);
            // ok() is tested first, so the short-circuit keeps the member reads away from a failed
            // result. A wrong value counts just like a decoding error.
            if (!r.ok() || r->uid != uid || r->clientListHash != name) ++*failures;
        }
    };
    int failuresA = 0, failuresB = 0;
    // The texts differ in letter and length, 40 against 90, and so do the uids. Anything left over
    // from the other thread's document would fail a comparison, and 2000 rounds give the two
    // threads time to overlap.
    std::thread a(worker, uint16_t{1}, std::string(40, 'a'), &failuresA);
    std::thread b(worker, uint16_t{2}, std::string(90, 'b'), &failuresB);
    a.join();
    b.join();
    EXPECT_EQ(failuresA, 0);
    EXPECT_EQ(failuresB, 0);
}

}  // namespace
}  // namespace ostrel::wire
