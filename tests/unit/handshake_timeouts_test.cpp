// Handshake time-outs on moved server time: a client built from the project's
// client library talks to the server's dispatcher, the once-a-second check is
// called directly, and the replies are read from the in-memory transport.
#include "handshake_client.h"
#include "server_world.h"

namespace ostrel::test_support {
namespace {

namespace ptype = client::ptype;

// Every client in these tests uses this address; the last test also expects the admitted client's
// RemoteAddr to equal it.
constexpr UdpAddr kClientAddr{0x7f000002, 5000};  // 127.0.0.2:5000

// The two checks stand on either side of the six-second limit. At 5.5 s the entry and its uid must
// still be there, and at 5.5 + 1 = 6.5 s both must be gone. The entry ends only inside
// checkTimeouts(), which the test calls itself after moving the clock.
TEST(HandshakeTimeouts, AnEntryWithoutJoinRequestGoesAfterSixSecondsAndReleasesItsUid) {
    ServerWorld w;
    HandshakeClient c(w, kClientAddr);
    ASSERT_TRUE(c.connect());
    ASSERT_EQ(w.server->handshakes().size(), 1u);
    EXPECT_TRUE(w.server->uids().isUsed(c.uid()));
    const char* kGone = "Client did not send JOIN_REQUEST within the specified time, deleting the entry";

    TestClock::advance(5500ms);
    w.server->handshake().checkTimeouts();
    EXPECT_EQ(w.server->handshakes().size(), 1u);
    EXPECT_TRUE(w.server->uids().isUsed(c.uid()));
    EXPECT_TRUE(w.capture->find(kGone).empty());

    TestClock::advance(1s);
    w.server->handshake().checkTimeouts();
    EXPECT_EQ(w.server->handshakes().size(), 0u);
    EXPECT_FALSE(w.server->uids().isUsed(c.uid()));
    // Exactly one record shows that the message belongs to the deletion; the check at 5.5 s has
    // already been shown to log nothing.
    auto gone = w.capture->find(kGone);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].level, LogLevel::Warn);
    EXPECT_EQ(attr(gone[0], "uid"), std::to_string(c.uid()));

    // A late JOIN_REQUEST finds no session: the client is told with STALE_PROBE.
    c.join("ann", "hall");
    auto probes = ofType(c.replies(), ptype::StaleProbe);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].payload, R"({"uid":)" + std::to_string(c.uid()) + R"(,"new_identity":")" +
                                     w.server->identityPubKeyB64() + R"("})");
    EXPECT_TRUE(c.joinAccepted().empty());
}

// Each round moves the clock by 2.5 s and then 1 s, so the copies go out at 3.5, 7, 10.5, 14 and
// 17.5 s, and the entry is deleted at 21 s. The early check of round two falls at 6 s and must
// send nothing, which shows that the three seconds run from the latest copy and not from the
// first.
TEST(HandshakeTimeouts, JoinAcceptedIsRepeatedFiveTimesThreeSecondsApartThenStaleProbe) {
    ServerWorld w;
    HandshakeClient c(w, kClientAddr);
    ASSERT_TRUE(c.connect());
    const std::string tx = c.join("ann", "hall");
    // The first JOIN_ACCEPTED has to exist before the clock moves, because the retry interval is
    // measured from it.
    ASSERT_TRUE(pollUntil([&] { return !c.joinAccepted().empty(); }));
    auto first = c.joinAccepted()[0];
    EXPECT_EQ(first.payload, R"({"uid":)" + std::to_string(c.uid()) + R"(,"transactionId":")" + tx +
                                 R"(","handshakeSessionId":")" + c.sessionId() + R"(","prevTransactionId":")" + tx +
                                 R"(","finalUsername":"ann"})");
    // A repetition carries neither prevTransactionId nor finalUsername.
    const std::string repeated = R"({"uid":)" + std::to_string(c.uid()) + R"(,"transactionId":")" + tx +
                                 R"(","handshakeSessionId":")" + c.sessionId() + R"("})";

    // The payload of a repetition stays the same from round to round, but its sequence number must
    // grow, so a repetition is a new packet and not the old one sent again.
    uint64_t lastSeq = first.seq;
    for (size_t n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        TestClock::advance(2500ms);
        w.server->handshake().checkTimeouts();
        // Still n replies after 2.5 s: the first one and n - 1 repetitions.
        ASSERT_EQ(c.joinAccepted().size(), n);
        TestClock::advance(1s);
        w.server->handshake().checkTimeouts();
        auto sent = c.joinAccepted();
        ASSERT_EQ(sent.size(), n + 1);
        EXPECT_EQ(sent.back().payload, repeated);
        EXPECT_GT(sent.back().seq, lastSeq);
        lastSeq = sent.back().seq;
        // find() gives all matching records so far, so round n sees n of them and the newest is at
        // the back with retries=n.
        auto retry = w.capture->find("ACK timeout, retrying sending");
        ASSERT_EQ(retry.size(), n);
        EXPECT_EQ(attr(retry.back(), "retries"), std::to_string(n));
    }
    EXPECT_TRUE(ofType(c.replies(), ptype::StaleProbe).empty());

    // The sixth silence gives the entry up.
    TestClock::advance(2500ms);
    w.server->handshake().checkTimeouts();
    EXPECT_EQ(w.server->handshakes().size(), 1u);
    EXPECT_TRUE(ofType(c.replies(), ptype::StaleProbe).empty());
    TestClock::advance(1s);
    w.server->handshake().checkTimeouts();
    EXPECT_EQ(w.server->handshakes().size(), 0u);
    EXPECT_FALSE(w.server->uids().isUsed(c.uid()));
    // Six is the first reply plus five repetitions; the check that deletes the entry sends only
    // the probe.
    EXPECT_EQ(c.joinAccepted().size(), 6u);
    auto probes = ofType(c.replies(), ptype::StaleProbe);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_FALSE(probes[0].encrypted);
    EXPECT_EQ(probes[0].payload, R"({"uid":)" + std::to_string(c.uid()) + R"(,"new_identity":")" +
                                     w.server->identityPubKeyB64() + R"("})");
    auto given = w.capture->find("No ACK received after maximum number of attempts, deleting entry");
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(attr(given[0], "uid"), std::to_string(c.uid()));
    EXPECT_EQ(attr(given[0], "status"), "2");
    EXPECT_EQ(w.server->clients().count(), 0);
}

TEST(HandshakeTimeouts, AnAckOfARepetitionAdmitsTheClientAndEndsTheRepetitions) {
    ServerWorld w;
    HandshakeClient c(w, kClientAddr);
    ASSERT_TRUE(c.connect());
    const std::string tx = c.join("ann", "hall");
    ASSERT_TRUE(pollUntil([&] { return !c.joinAccepted().empty(); }));
    // One step of 3.5 s passes the three-second interval once, giving one repetition and two
    // replies in all.
    TestClock::advance(3500ms);
    w.server->handshake().checkTimeouts();
    ASSERT_EQ(c.joinAccepted().size(), 2u);

    // Both replies carried the same transaction id, so this ACK fits the repetition as well as the
    // first reply.
    c.ack(tx);
    ASSERT_TRUE(w.waitAdmitted(c.uid()));
    auto finalized = w.capture->find("Received ACK for JOIN_ACCEPTED, finalizing connection");
    ASSERT_EQ(finalized.size(), 1u);
    EXPECT_EQ(attr(finalized[0], "user"), "ann");
    EXPECT_EQ(w.server->handshakes().size(), 0u);
    auto client = w.server->clients().find(c.uid());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->RemoteAddr.load(), kClientAddr);
    // Unlike an entry that timed out, a finished handshake leaves its uid in use, since the
    // admitted client now holds it.
    EXPECT_TRUE(w.server->uids().isUsed(c.uid()));

    // Nothing is left to repeat or to give up.
    TestClock::advance(20s);
    // Twenty seconds is beyond the retry interval and the six-second limit, so a leftover entry
    // would show up here as a third reply or a probe.
    w.server->handshake().checkTimeouts();
    EXPECT_EQ(c.joinAccepted().size(), 2u);
    EXPECT_TRUE(ofType(c.replies(), ptype::StaleProbe).empty());
    EXPECT_TRUE(w.server->uids().isUsed(c.uid()));
}

}  // namespace
}  // namespace ostrel::test_support
