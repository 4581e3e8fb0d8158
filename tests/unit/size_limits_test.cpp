// The sizes a client may choose: names and deposited keys long enough to break
// a datagram are refused, and the longest admitted ones still fit.
#include <gtest/gtest.h>

#include <string>

#include "handshake/join_checks.h"
#include "handshake_client.h"
#include "inbox/inbox_store.h"
#include "server_world.h"
#include "wire/json_codec.h"
#include "wire/session_cipher.h"

namespace ostrel {
namespace {

using test_support::ServerWorld;

TEST(SizeLimits, NamesAreMeasuredInTheirEncodedForm) {
    const size_t max = handshake::kMaxNameEncodedBytes;
    struct Case {
        std::string name;
        bool tooLong;
    };
    const Case cases[] = {
        {std::string(max, 'a'), false},
        {std::string(max + 1, 'a'), true},
        {std::string(max / 2, '\n'), false},  // "\n" is two bytes encoded
        {std::string(max / 2 + 1, '\n'), true},
        {std::string(max / 6 + 1, '\x01'), true},  // "\u0001": six bytes
        {std::string(max / 3 + 1, '\xff'), true},  // each bad byte becomes U+FFFD, three bytes
        {"Łukasz Żółć", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(handshake::nameTooLong(c.name), c.tooLong) << c.name.size() << " bytes";
    }
}

TEST(SizeLimits, TheLongestAdmittedValuesStillFitTheirDatagrams) {
    auto fits = [](wire::PacketType, const std::string& json) { return 1 + json.size() <= wire::kMaxInnerPacket; };

    // Three members with names at the limit, each renamed with a five-digit UID.
    wire::ListSyncFragmentPayload list;
    list.transactionId = "8f14e45f-ceea-4e7a-9a1b-0123456789ab";
    list.fragmentId = INT64_MAX;
    for (int i = 0; i < 3; ++i) {
        list.users.push_back(wire::UserInListInfo{65535, std::string(handshake::kMaxNameEncodedBytes, 'n') + "65535",
                                                  std::string(44, 'K'), 2});
    }
    std::string out;
    wire::appendJson(out, list);
    EXPECT_TRUE(fits(wire::PacketType::LIST_SYNC_FRAGMENT, out)) << out.size();

    const std::string key(kMaxEncryptedKeyEncodedBytes, 'k');
    wire::InboxAddNotifyPayload notice;
    notice.transactionId = list.transactionId;
    notice.newEntry = {65535, key};
    notice.newListVersion = UINT64_MAX;
    notice.newListHash = kEmptyInboxHash;
    out.clear();
    wire::appendJson(out, notice);
    EXPECT_TRUE(fits(wire::PacketType::INBOX_ADD_NOTIFY, out)) << out.size();

    for (auto f : buildInboxSyncFragments({{65534, key}, {65535, key}}, UINT64_MAX, kEmptyInboxHash)) {
        f.transactionId = list.transactionId;
        f.fragmentId = INT64_MAX;
        out.clear();
        wire::appendJson(out, f);
        EXPECT_TRUE(fits(wire::PacketType::INBOX_SYNC_FRAGMENT, out)) << out.size();
    }
}

TEST(SizeLimits, AJoinWithATooLongNameIsNotAnswered) {
    ServerWorld w;
    const std::string longName(handshake::kMaxNameEncodedBytes + 1, 'x');
    const std::pair<std::string, std::string> joins[] = {{longName, "hall"}, {"ann", longName}};
    uint16_t port = 5000;
    for (const auto& [user, room] : joins) {
        test_support::HandshakeClient c(w, UdpAddr{0x7f000002, port++});
        ASSERT_TRUE(c.connect());
        c.join(user, room);
        // The refusal is logged on the io thread that ran the check, if any ran;
        // a well-formed join by the same client is then still answered.
        c.join("ann", "hall");
        ASSERT_TRUE(test_support::pollUntil([&] { return !c.joinAccepted().empty(); }));
        EXPECT_EQ(c.joinAccepted().size(), 1u);
        EXPECT_EQ(test_support::jsonString(c.joinAccepted()[0].payload, "finalUsername"), "ann");
    }
    EXPECT_FALSE(w.capture->find("JOIN_REQUEST rejected due to a too long username or room name").empty());
}

TEST(SizeLimits, ATooLongKeyIsNotDeposited) {
    ServerWorld w;
    auto room = w.makeRoom("keys");
    w.addMember(room, 1, "owner");
    w.addMember(room, 2, "depositor");
    auto deposit = [&](const std::string& key) {
        w.fromMember(2, client::ptype::SendEncryptedSenderKey,
                     R"({"fromUid":2,"toUid":1,"encryptedKey":")" + key + R"("})");
    };
    deposit(std::string(kMaxEncryptedKeyEncodedBytes + 1, 'k'));
    EXPECT_TRUE(w.inbox(room, 1)->EncryptedKeys.empty());
    EXPECT_FALSE(w.capture->find("Invalid payload SEND_ENCRYPTED_SENDER_KEY").empty());
    deposit(std::string(kMaxEncryptedKeyEncodedBytes, 'k'));
    ASSERT_EQ(w.inbox(room, 1)->EncryptedKeys.size(), 1u);
}

}  // namespace
}  // namespace ostrel
