// The handshake seen from outside the real binary: key agreement, join
// admission and its refusals, the password pre-check, completion by ACK, and
// the time-outs with their retransmissions. Each test runs its own server on
// its own port, so the slow ones can run in parallel.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "client/test_client.h"
#include "client/wire_client.h"
#include "e2e/server_process.h"

using namespace std::chrono_literals;
using ostrel::client::Bytes;
using ostrel::client::Key32;
using ostrel::client::Packet;
using ostrel::client::TestClient;
using ostrel::e2e::ServerProcess;
namespace ptype = ostrel::client::ptype;

namespace {

using Clock = std::chrono::steady_clock;
const std::string kHost = "127.0.0.1";
const std::string kB64Key = "[A-Za-z0-9+/]{43}=";   // 32 bytes
const std::string kB64Sig = "[A-Za-z0-9+/]{86}==";  // 64 bytes
const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

std::string regexQuote(const std::string& s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

struct RunningServer {
    std::unique_ptr<ServerProcess> proc = std::make_unique<ServerProcess>();
    uint16_t port = 0;
    uint16_t metricsPort = 0;  // 0: no metrics endpoint

    bool sees(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        return proc->waitForOutput(text, timeout);
    }
    TestClient client(const std::string& bindHost = "127.0.0.1") {
        TestClient::Options o;
        o.bindHost = bindHost;
        return TestClient(kHost, port, o);
    }
};

// A server with DEBUG logging; extra members go into the "server" object.
std::unique_ptr<RunningServer> startServer(const std::string& extraServerFields = {}, bool metrics = false) {
    auto s = std::make_unique<RunningServer>();
    s->port = ServerProcess::freeUdpPort();
    std::string config = ostrel::e2e::minimalConfig(s->port, extraServerFields, "DEBUG");
    if (metrics) {
        s->metricsPort = ServerProcess::freeTcpPort();
        config = ostrel::e2e::withMetrics(config, s->metricsPort);
    }
    s->proc->writeConfig(config);
    s->proc->start();
    if (!s->proc->waitUntilServing(s->port, 20s)) {
        ADD_FAILURE() << "server did not start\n" << s->proc->describe();
        return nullptr;
    }
    return s;
}

// The identity key from the STALE_PROBE answering an unknown UID, checking the probe's bytes.
Key32 learnIdentity(RunningServer& srv) {
    TestClient probe = srv.client();
    Bytes envelope(3 + 12 + 9 + 16, 0);
    envelope[0] = ptype::Encrypted;
    envelope[1] = 40000 >> 8;
    envelope[2] = 40000 & 0xff;
    EXPECT_TRUE(probe.sendDatagram(envelope));
    auto p = probe.waitFor([](const Packet& q) { return !q.encrypted && q.type == ptype::StaleProbe; });
    Key32 key{};
    if (!p) {
        ADD_FAILURE() << "no STALE_PROBE for an unknown UID";
        return key;
    }
    std::smatch m;
    const std::string text = p->text();
    if (!std::regex_match(text, m, std::regex(R"(\{"uid":40000,"new_identity":"()" + kB64Key + R"x()"\})x"))) {
        ADD_FAILURE() << "STALE_PROBE payload: " << text;
        return key;
    }
    auto raw = ostrel::client::base64Decode(m[1].str());
    std::copy(raw->begin(), raw->end(), key.begin());
    return key;
}

// Waits for the STALE_PROBE that an encrypted datagram under a forgotten UID draws.
bool probedAsStale(TestClient& c) {
    c.sendEncryptedRaw(ptype::Heartbeat);
    auto p = c.waitFor([](const Packet& q) { return !q.encrypted && q.type == ptype::StaleProbe; }, 5s);
    if (!p) return false;
    auto j = p->json();
    return j && (*j)["uid"] == c.uid();
}

// The 12-byte nonce the server builds: the label's first four bytes, then the sequence number.
bool nonceIs(const Packet& p, const std::string& label, uint64_t seq) {
    return p.nonce == ostrel::client::labelNonce(label, seq);
}

ostrel::client::JoinRequestFields joinFields(TestClient& c, const std::string& user, const std::string& tx) {
    ostrel::client::JoinRequestFields f;
    f.uid = c.uid();
    f.username = user;
    f.roomName = "lobby";
    f.transactionId = tx;
    f.handshakeSessionId = c.pending()->handshakeSessionId;
    f.protocol = 6;
    return f;
}

std::string acceptedText(uint16_t uid, const std::string& tx, const std::string& sid, const std::string& name) {
    return R"({"uid":)" + std::to_string(uid) + R"(,"transactionId":")" + tx + R"(","handshakeSessionId":")" + sid +
           R"(","prevTransactionId":")" + tx + R"(","finalUsername":")" + name + R"("})";
}

std::optional<Packet> waitEncrypted(TestClient& c, uint8_t type, std::chrono::milliseconds t = 10s) {
    return c.waitFor([type](const Packet& q) { return q.encrypted && !q.decryptFailed && q.type == type; }, t);
}

std::string hashPassword(const std::string& password) {
    ServerProcess sp;
    sp.start({"--hashpass", password});
    EXPECT_EQ(sp.waitExit(60s), 0) << sp.describe();
    std::smatch m;
    const std::string out = sp.stdoutText();
    EXPECT_TRUE(std::regex_search(out, m, std::regex(R"(\$2[aby]\$10\$[./A-Za-z0-9]{53})"))) << out;
    return m.empty() ? std::string() : m[0].str();
}

}  // namespace

TEST(HandshakeE2E, KeyAgreementAnswersAckThenSignedPendingWithFreshUids) {
    auto srv = startServer();
    ASSERT_TRUE(srv);
    const Key32 identity = learnIdentity(*srv);

    // One client asking three times gets three entries: UIDs 1, 2, 3 and three session ids.
    TestClient c = srv->client();
    std::vector<std::string> sessions;
    for (uint16_t expectedUid = 1; expectedUid <= 3; ++expectedUid) {
        SCOPED_TRACE(expectedUid);
        ASSERT_TRUE(c.connect()) << c.lastError();
        const auto& pk = c.connectPackets();
        ASSERT_EQ(pk.size(), 2u);
        EXPECT_EQ(pk[0].type, ptype::Ack);
        EXPECT_EQ(pk[0].text(), R"({"transactionId":")" + c.connectTransactionId() + R"("})");
        EXPECT_EQ(pk[1].type, ptype::JoinRequestPending);
        std::smatch m;
        const std::string text = pk[1].text();
        ASSERT_TRUE(std::regex_match(
            text, m,
            std::regex(R"(\{"uid":)" + std::to_string(expectedUid) + R"x(,"handshakeSessionId":"()x" + kUuid +
                       R"x()","prevTransactionId":")x" + regexQuote(c.connectTransactionId()) +
                       R"(","serverEphKey":")" + kB64Key + R"(","signature":")" + kB64Sig + R"("\})")))
            << text;
        sessions.push_back(m[1].str());
        // Identity key over the client's 32 key bytes followed by the server's ephemeral key.
        EXPECT_TRUE(ostrel::client::verifyPendingSignature(*c.pending(), c.ephemeral().publicKey, identity));
        Key32 otherIdentity = identity;
        otherIdentity[0] ^= 1;
        EXPECT_FALSE(ostrel::client::verifyPendingSignature(*c.pending(), c.ephemeral().publicKey, otherIdentity));
        // Debounced: the first attempt is written, the next ones within 3 s are counted.
        if (expectedUid == 1) {
            EXPECT_TRUE(srv->sees("New connection attempt (handshake, step 1/3) uid=1 ip=127.0.0.1 encrypted=true"));
        }
    }
    EXPECT_NE(sessions[0], sessions[1]);
    EXPECT_NE(sessions[1], sessions[2]);
    EXPECT_NE(sessions[0], sessions[2]);

    // The derived key is the server's: the last entry answers under it.
    ASSERT_TRUE(c.sendJoinRequest(joinFields(c, "carol", "join-3")));
    auto acc = waitEncrypted(c, ptype::JoinAccepted);
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->text(), acceptedText(3, "join-3", sessions[2], "carol"));
    EXPECT_TRUE(nonceIs(*acc, "join-3", 1));
}

TEST(HandshakeE2E, FullServerRefusesWithForceDisconnectAndNoAck) {
    auto srv = startServer(R"("max_users": 1)");
    ASSERT_TRUE(srv);
    TestClient first = srv->client();
    ASSERT_TRUE(first.connectAndJoin("first", "lobby")) << first.lastError();
    // A member once its list comes.
    ASSERT_TRUE(waitEncrypted(first, ptype::ListSyncFragment)) << srv->proc->describe();

    TestClient late = srv->client("127.0.0.2");
    EXPECT_FALSE(late.connect());
    ASSERT_EQ(late.connectPackets().size(), 1u) << late.lastError();
    EXPECT_EQ(late.connectPackets()[0].type, ptype::ForceDisconnect);
    EXPECT_EQ(late.connectPackets()[0].text(), R"({"reason":"SERVER_FULL"})");
    EXPECT_TRUE(srv->sees("Connection attempt rejected: server is full ip=127.0.0.2 limit=1"));
    EXPECT_TRUE(late.drain(300ms).empty());
}

TEST(HandshakeE2E, ProtocolWindowAdmitsFiveAndSixAndRefusesTheRest) {
    auto srv = startServer();
    ASSERT_TRUE(srv);
    struct Case {
        const char* user;
        std::optional<int64_t> protocol;  // nullopt: the key is left out
        uint8_t answer;
        std::string text;  // refusal payload; empty for JOIN_ACCEPTED
    };
    const std::vector<Case> cases = {
        {"p4", 4, ptype::ForceDisconnect,
         R"x({"reason":"UPDATE_REQUIRED: Minimum protocol v5 required (You have v4)"})x"},
        {"p5", 5, ptype::JoinAccepted, ""},
        {"p6", 6, ptype::JoinAccepted, ""},
        {"p7", 7, ptype::ForceDisconnect,
         R"x({"reason":"SERVER_OUTDATED: Server supports protocol: v5 to v6 (You have v7)"})x"},
        {"pm1", -1, ptype::ForceDisconnect,
         R"x({"reason":"UPDATE_REQUIRED: Minimum protocol v5 required (You have v-1)"})x"},
        {"pnone", std::nullopt, ptype::ForceDisconnect,
         R"x({"reason":"UPDATE_REQUIRED: Minimum protocol v5 required (You have v0)"})x"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.user);
        TestClient c = srv->client();
        ASSERT_TRUE(c.connect()) << c.lastError();
        const std::string tx = std::string("tx-") + tc.user;
        nlohmann::ordered_json j = ostrel::client::joinRequestPayload(joinFields(c, tc.user, tx));
        if (tc.protocol) {
            j["protocol"] = *tc.protocol;
        } else {
            j.erase("protocol");
        }
        ASSERT_TRUE(c.sendEncrypted(ptype::JoinRequest, j));
        auto p = c.waitFor([](const Packet& q) { return q.encrypted; }, 10s);
        ASSERT_TRUE(p);
        ASSERT_FALSE(p->decryptFailed);
        EXPECT_EQ(p->type, tc.answer);
        EXPECT_EQ(p->seq, 1u);
        if (tc.answer == ptype::JoinAccepted) {
            EXPECT_EQ(p->text(), acceptedText(c.uid(), tx, c.pending()->handshakeSessionId, tc.user));
            EXPECT_TRUE(nonceIs(*p, tx, 1));
        } else {
            EXPECT_EQ(p->text(), tc.text);
            // The refused entry is gone: its UID is unknown now (and no back-off hides it).
            EXPECT_TRUE(probedAsStale(c));
        }
    }
    EXPECT_TRUE(srv->sees("Client using older but compatible protocol user=p5 v=5"));
    EXPECT_TRUE(srv->sees("Client protocol too old user=p4 client_v=4 min=5"));
    EXPECT_TRUE(srv->sees("Client protocol too new (Server outdated) user=p7 client_v=7 server_max=6"));
    EXPECT_EQ(srv->proc->stdoutText().find("compatible protocol user=p6"), std::string::npos);
}

TEST(HandshakeE2E, ServerPasswordIsCheckedOnJoinAndByThePreCheck) {
    const std::string hash = hashPassword("s3cret pass");
    ASSERT_FALSE(hash.empty());
    auto srv = startServer(R"("password_protected": true, "password_hash": ")" + hash + R"(")");
    ASSERT_TRUE(srv);

    struct JoinCase {
        const char* user;
        const char* password;
        bool admitted;
    };
    for (const JoinCase& jc :
         {JoinCase{"wrong", "s3cret", false}, JoinCase{"none", "", false}, JoinCase{"right", "s3cret pass", true}}) {
        SCOPED_TRACE(jc.user);
        TestClient c = srv->client();
        ASSERT_TRUE(c.connect()) << c.lastError();
        auto f = joinFields(c, jc.user, std::string("tx-") + jc.user);
        f.serverPassword = jc.password;
        ASSERT_TRUE(c.sendJoinRequest(f));
        auto p = c.waitFor([](const Packet& q) { return q.encrypted; }, 15s);
        ASSERT_TRUE(p);
        if (jc.admitted) {
            EXPECT_EQ(p->type, ptype::JoinAccepted);
            EXPECT_EQ(p->text(), acceptedText(c.uid(), f.transactionId, f.handshakeSessionId, jc.user));
        } else {
            EXPECT_EQ(p->type, ptype::InvalidPassword);
            EXPECT_EQ(p->text(), R"({"reason":"INVALID SERVER PASSWORD"})");
            EXPECT_TRUE(srv->sees(std::string("Server access denied: invalid server password user=") + jc.user +
                                  " ip=127.0.0.1:" + std::to_string(c.socket().localPort())));
            // Entry gone, and a server-password refusal sets no back-off: the probe is answered.
            EXPECT_TRUE(probedAsStale(c));
        }
    }

    // The pre-check answers and ends the handshake whatever its result.
    for (const auto& [password, answer] : std::vector<std::pair<std::string, std::string>>{
             {"nope", R"({"success":false,"reason":"INVALID SERVER PASSWORD"})"},
             {"s3cret pass", R"({"success":true,"reason":"OK"})"}}) {
        SCOPED_TRACE(password);
        TestClient c = srv->client();
        ASSERT_TRUE(c.connect()) << c.lastError();
        ASSERT_TRUE(c.sendEncrypted(
            ptype::ServerPasswordCheck,
            ostrel::client::serverPasswordCheckPayload(c.uid(), password, c.pending()->handshakeSessionId)));
        auto p = waitEncrypted(c, ptype::ServerPasswordResult, 15s);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->text(), answer);
        // A JOIN_REQUEST afterwards finds no handshake under that UID.
        ASSERT_TRUE(c.sendJoinRequest(joinFields(c, "after-check", "tx-after")));
        auto stale = c.waitFor([](const Packet& q) { return !q.encrypted && q.type == ptype::StaleProbe; }, 5s);
        ASSERT_TRUE(stale);
        EXPECT_EQ((*stale->json())["uid"], c.uid());
        EXPECT_TRUE(c.drain(300ms).empty());
    }
}

TEST(HandshakeE2E, RoomPasswordAdmitsOrRefusesAndTakenNamesGetTheUid) {
    auto srv = startServer();
    ASSERT_TRUE(srv);
    TestClient owner = srv->client();
    auto created = owner.connect() ? owner.joinRoom("anna", "vault", "pw one") : std::nullopt;
    ASSERT_TRUE(created && created->accepted) << owner.lastError();
    // The room's list holds anna once her list comes: her name is taken from then on.
    auto list = waitEncrypted(owner, ptype::ListSyncFragment);
    ASSERT_TRUE(list) << srv->proc->describe();
    ASSERT_EQ((*list->json())["users"].size(), 1u) << list->text();
    EXPECT_EQ((*list->json())["users"][0]["username"], "anna") << list->text();

    struct Case {
        const char* bindHost;
        std::string user, room, password, token;
        std::string expect;  // final name, or "" for the refusal
    };
    const std::vector<Case> cases = {
        {"127.0.0.2", "bob", "vault", "pw two", "", ""},
        {"127.0.0.3", "anna", "vault", "pw one", "", "anna"},     // the name gets the UID appended
        {"127.0.0.3", "Anna", "vault", "pw one", "abc", "Anna"},  // unknown token: the password decides
        {"127.0.0.3", "anna", "elsewhere", "", "", "anna"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.user + "@" + tc.room);
        TestClient c = srv->client(tc.bindHost);
        ASSERT_TRUE(c.connect()) << c.lastError();
        auto f = joinFields(c, tc.user, "tx-" + tc.user + tc.room);
        f.roomName = tc.room;
        f.roomPassword = tc.password;
        f.token = tc.token;
        ASSERT_TRUE(c.sendJoinRequest(f));
        auto p = c.waitFor([](const Packet& q) { return q.encrypted; }, 15s);
        ASSERT_TRUE(p);
        if (tc.expect.empty()) {
            EXPECT_EQ(p->type, ptype::InvalidPassword);
            EXPECT_EQ(p->text(), R"({"reason":"WRONG PASSWORD OR TOKEN"})");
            EXPECT_TRUE(srv->sees("Access denied: invalid password or token user=bob room=vault"));
            // The refusal silences stale-session answers to that address for 5 s...
            c.sendEncryptedRaw(ptype::Heartbeat);
            EXPECT_TRUE(c.drain(1s).empty());
            // ...but not to others.
            TestClient other = srv->client("127.0.0.4");
            EXPECT_TRUE(other.fetchIdentity(c.uid()).has_value());
            continue;
        }
        std::string finalName =
            tc.expect == "anna" && tc.room == "vault" ? "anna" + std::to_string(c.uid()) : tc.expect;
        EXPECT_EQ(p->type, ptype::JoinAccepted);
        EXPECT_EQ(p->text(), acceptedText(c.uid(), f.transactionId, f.handshakeSessionId, finalName));
        ASSERT_TRUE(c.sendAck(f.transactionId));
    }
    EXPECT_TRUE(srv->sees("The username is taken. A new, unique name has been assigned. original=anna new=anna"));
    EXPECT_TRUE(srv->sees("JOIN_REQUEST received with token user=Anna room=vault token=abc..."));
}

TEST(HandshakeE2E, RequestsNamingAnotherClientsHandshakeChangeNothing) {
    auto srv = startServer();
    ASSERT_TRUE(srv);
    TestClient alice = srv->client();
    TestClient mallory = srv->client();
    ASSERT_TRUE(alice.connect()) << alice.lastError();
    ASSERT_TRUE(mallory.connect()) << mallory.lastError();
    const std::string aliceSid = alice.pending()->handshakeSessionId;

    // Under mallory's own key, naming alice's UID and session.
    auto f = joinFields(mallory, "mallory", "tx-m");
    f.uid = alice.uid();
    f.handshakeSessionId = aliceSid;
    ASSERT_TRUE(mallory.sendJoinRequest(f));
    EXPECT_TRUE(srv->sees("Received JOIN_REQUEST with invalid/old HandshakeSessionID or UID sessionId=" + aliceSid +
                          " uid=" + std::to_string(alice.uid())));
    ASSERT_TRUE(mallory.sendEncrypted(ptype::ServerPasswordCheck,
                                      ostrel::client::serverPasswordCheckPayload(alice.uid(), "", aliceSid)));
    // Mallory's check of its own handshake is answered (the server has no password).
    ASSERT_TRUE(mallory.sendEncrypted(
        ptype::ServerPasswordCheck,
        ostrel::client::serverPasswordCheckPayload(mallory.uid(), "", mallory.pending()->handshakeSessionId)));
    auto own = waitEncrypted(mallory, ptype::ServerPasswordResult);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->text(), R"({"success":true,"reason":"OK"})");

    // Alice's handshake is untouched: her first packet is her own JOIN_ACCEPTED.
    ASSERT_TRUE(alice.sendJoinRequest(joinFields(alice, "alice", "tx-a")));
    auto p = alice.recvPacket(10s);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, ptype::JoinAccepted);
    EXPECT_EQ(p->text(), acceptedText(alice.uid(), "tx-a", aliceSid, "alice"));
    // The forged check and mallory's own check are handled concurrently: when
    // the own check ends mallory's handshake first, the forged one finds no
    // entry and draws a STALE_PROBE for mallory's UID. Nothing else may come.
    for (const Packet& extra : mallory.drain(300ms)) {
        if (extra.type == ptype::StaleProbe) continue;
        ADD_FAILURE() << "mallory got type " << int(extra.type) << " " << extra.text();
    }
}

TEST(HandshakeE2E, AckFinalisesOnlyTheCurrentJoinAccepted) {
    auto srv = startServer();
    ASSERT_TRUE(srv);
    ostrel::client::UdpSocket otherPort("127.0.0.1");
    auto clearAck = [&](const std::string& tx) {
        return otherPort.send(kHost, srv->port,
                              ostrel::client::clearDatagram(ptype::Ack, ostrel::client::ackPayload(tx)));
    };

    // A repeated JOIN_REQUEST replaces the transaction id: an ACK of the first no longer matches.
    TestClient c = srv->client();
    ASSERT_TRUE(c.connect()) << c.lastError();
    ASSERT_TRUE(c.sendJoinRequest(joinFields(c, "dora", "tx-first")));
    ASSERT_TRUE(waitEncrypted(c, ptype::JoinAccepted));
    ASSERT_TRUE(c.sendJoinRequest(joinFields(c, "dora", "tx-second")));
    auto second = waitEncrypted(c, ptype::JoinAccepted);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->seq, 2u);
    ASSERT_TRUE(clearAck("tx-first"));
    EXPECT_TRUE(
        srv->sees("Ignored unencrypted ACK that does not match any active handshake session "
                  "tx_id=tx-first from=127.0.0.1:" +
                  std::to_string(otherPort.localPort())));
    // A clear ACK from another port finalises; a second one finds nothing.
    ASSERT_TRUE(clearAck("tx-second"));
    EXPECT_TRUE(srv->sees("Received ACK for JOIN_ACCEPTED, finalizing connection uid=" + std::to_string(c.uid()) +
                          " user=dora"));
    ASSERT_TRUE(clearAck("tx-second"));
    EXPECT_TRUE(
        srv->sees("Ignored unencrypted ACK that does not match any active handshake session "
                  "tx_id=tx-second"));

    // An encrypted ACK under the handshake key finalises too.
    TestClient e = srv->client();
    ASSERT_TRUE(e.connect()) << e.lastError();
    ASSERT_TRUE(e.sendJoinRequest(joinFields(e, "emil", "tx-emil")));
    ASSERT_TRUE(waitEncrypted(e, ptype::JoinAccepted));
    ASSERT_TRUE(e.sendAck("tx-emil"));
    EXPECT_TRUE(srv->sees("Received ACK for JOIN_ACCEPTED, finalizing connection uid=" + std::to_string(e.uid()) +
                          " user=emil"));
}

TEST(HandshakeE2E, SilentClientsEntryIsRemovedAfterSixToSevenSeconds) {
    auto srv = startServer({}, /*metrics=*/true);
    ASSERT_TRUE(srv);
    TestClient c = srv->client();
    const auto sent = Clock::now();
    ASSERT_TRUE(c.connect()) << c.lastError();
    ASSERT_TRUE(srv->proc->waitForMetric(
        srv->metricsPort, "ostrel_handshakes_in_progress", [](double n) { return n == 1; }, 5s));
    ASSERT_TRUE(srv->proc->waitForMetric(
        srv->metricsPort, "ostrel_handshakes_in_progress", [](double n) { return n == 0; }, 20s))
        << srv->proc->describe();
    const auto gone = Clock::now() - sent;
    EXPECT_GE(gone, 5900ms);
    EXPECT_LE(gone, 10s);  // 7 s plus room for a loaded machine
    EXPECT_TRUE(srv->sees("Client did not send JOIN_REQUEST within the specified time, deleting the entry uid=" +
                          std::to_string(c.uid())));
    EXPECT_TRUE(probedAsStale(c));
}

TEST(HandshakeE2E, UnacknowledgedJoinAcceptedIsRepeatedFiveTimesThenStaleProbe) {
    auto srv = startServer();
    ASSERT_TRUE(srv);
    const Key32 identity = learnIdentity(*srv);
    TestClient c = srv->client();
    ASSERT_TRUE(c.connect()) << c.lastError();
    const std::string sid = c.pending()->handshakeSessionId;
    const std::string tx = "0a1b2c3d-tx";
    ASSERT_TRUE(c.sendJoinRequest(joinFields(c, "quiet", tx)));

    struct Seen {
        Clock::duration at;
        Packet packet;
    };
    std::vector<Seen> accepted;
    std::optional<Seen> stale;
    const auto start = Clock::now();
    while (!stale && Clock::now() - start < 40s) {
        auto p = c.recvPacket(1s);
        if (!p) continue;
        if (p->encrypted && p->type == ptype::JoinAccepted) {
            accepted.push_back({Clock::now() - start, *p});
        } else if (!p->encrypted && p->type == ptype::StaleProbe) {
            stale = Seen{Clock::now() - start, *p};
        } else {
            ADD_FAILURE() << "unexpected packet type " << int(p->type);
        }
    }
    ASSERT_EQ(accepted.size(), 6u);
    ASSERT_TRUE(stale);
    EXPECT_EQ(accepted[0].packet.text(), acceptedText(c.uid(), tx, sid, "quiet"));
    const std::string repeat = R"({"uid":)" + std::to_string(c.uid()) + R"(,"transactionId":")" + tx +
                               R"(","handshakeSessionId":")" + sid + R"("})";
    for (size_t i = 0; i < accepted.size(); ++i) {
        SCOPED_TRACE(i);
        const Packet& p = accepted[i].packet;
        if (i > 0) {
            EXPECT_EQ(p.text(), repeat);
            EXPECT_GT(p.seq, accepted[i - 1].packet.seq);
            const auto gap = accepted[i].at - accepted[i - 1].at;
            EXPECT_GE(gap, 2900ms);
            EXPECT_LE(gap, 6s);  // 3 to 4 s, with room for a loaded machine
        }
        EXPECT_TRUE(nonceIs(p, tx, p.seq));
    }
    const auto givenUp = stale->at - accepted[0].at;
    EXPECT_GE(givenUp, 17900ms);
    EXPECT_LE(givenUp, 28s);
    EXPECT_EQ(stale->packet.text(), R"({"uid":)" + std::to_string(c.uid()) + R"(,"new_identity":")" +
                                        ostrel::client::base64Encode(identity) + R"("})");
    EXPECT_TRUE(srv->sees("No ACK received after maximum number of attempts, deleting entry uid=" +
                          std::to_string(c.uid()) + " status=2"));
    EXPECT_TRUE(probedAsStale(c));
}

// A client may talk as soon as it has acknowledged JOIN_ACCEPTED, while its
// admission still runs (here it hashes the password of the room the client
// creates, on the blocking pool). What it sends meanwhile is not answered with
// a STALE_PROBE, which would tell it to start over; a heartbeat repeated the
// way a client repeats it is answered once the client is in.
TEST(HandshakeE2E, AClientTalkingRightAfterItsAckIsNotToldItsSessionIsStale) {
    auto srv = startServer();
    ASSERT_TRUE(srv);
    for (int i = 0; i < 5; ++i) {
        TestClient c = srv->client();
        ASSERT_TRUE(c.connect()) << c.lastError();
        auto joined = c.joinRoom("talker" + std::to_string(i), "locked" + std::to_string(i), "secret");
        ASSERT_TRUE(joined && joined->accepted);
        std::optional<Packet> answer;
        for (int attempt = 0; attempt < 20 && !answer; ++attempt) {
            ASSERT_TRUE(c.sendEncryptedRaw(ptype::Heartbeat));
            answer = c.waitFor(
                [](const Packet& q) {
                    return (!q.encrypted && q.type == ptype::StaleProbe) ||
                           (q.encrypted && !q.decryptFailed && q.type == ptype::HeartbeatAck);
                },
                250ms);
        }
        ASSERT_TRUE(answer) << "no HEARTBEAT_ACK in 5 s";
        EXPECT_EQ(answer->type, ptype::HeartbeatAck) << "client " << i << " was sent a STALE_PROBE";
    }
}
