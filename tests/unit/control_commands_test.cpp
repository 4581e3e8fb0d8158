// The control socket's commands over a server's OperatorView: the console's
// replies, the JSON forms (with names clients chose), who is logged, and what
// is refused before anything acts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>

#include "control/control_commands.h"
#include "server_world.h"

namespace ostrel::test_support {
namespace {

using control::ControlCommands;
using control::ControlRequest;
using control::PeerCredentials;
using Json = nlohmann::json;

// Records the actions; stop() throws instead of ending the process.
struct FakeCommands : OperatorCommands {
    // Holds the UID and the reason as the command layer passes them on, after it has joined the
    // arguments.
    std::vector<std::pair<uint16_t, std::string>> kicks;
    std::vector<std::string> levels;
    int saves = 0;
    void kick(uint16_t uid, const std::string& reason) override { kicks.emplace_back(uid, reason); }
    Status setLogLevel(std::string_view level) override {
        levels.emplace_back(level);
        return Status{};
    }
    // The fixed 12 ms let the JSON reply be checked for an exact duration.
    SaveOutcome saveNow() override {
        ++saves;
        return SaveOutcome{true, std::chrono::milliseconds(12)};
    }
    // Throwing satisfies noreturn and lets a test see that the stop was really called.
    [[noreturn]] void stop(std::string_view reason) override { throw std::runtime_error(std::string(reason)); }
};

// The order of the members matters: commands is built from the world and the fake, so both must be
// declared before it.
struct Rig {
    ServerWorld w;
    FakeCommands fake;
    ControlCommands commands{w.server->view(), fake, w.server->log()};
    const PeerCredentials peer{4321, 1000, 1000};

    // Returns the reply text alone. Work that a reply leaves for after sending is dropped here, so
    // the exit test calls commands.run itself.
    std::string run(const std::string& command, std::vector<std::string> args = {}, bool json = false) {
        return commands.run(ControlRequest{json, command, std::move(args)}, peer).text;
    }
    // Checks the status line, then parses what follows its three bytes "OK" and line feed. ASSERT
    // macros need a void function, so a refused command is reported by EXPECT, and the parse of
    // its text then throws.
    Json runJson(const std::string& command, std::vector<std::string> args = {}) {
        const std::string text = run(command, std::move(args), true);
        EXPECT_EQ(text.rfind("OK\n", 0), 0u) << text;
        return Json::parse(text.substr(3));
    }
};

// The cast is needed because char may be signed: a byte such as 0xe2 would be negative and pass
// the comparison.
bool isAscii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

TEST(ControlCommands, NamesClientsChoseReachTheTerminalEscapedAndScriptsIntact) {
    Rig rig;
    auto room = rig.w.makeRoom("Hall");
    // "admin" as a reader sees it, "\u202enimda" as it is; and bytes that are no UTF-8.
    const std::string spoof =
        "\xe2\x80\xae"
        "nimda";
    rig.w.addMember(room, 7, spoof);
    rig.w.addMember(room, 8, "bad\xff\x1b[31m");

    const std::string text = rig.run("users");
    EXPECT_EQ(text.rfind("OK\n", 0), 0u);
    EXPECT_NE(text.find(" - \\u202enimda (UID: 7)"), std::string::npos) << text;
    EXPECT_NE(text.find(" - bad\\xff\\x1b[31m (UID: 8)"), std::string::npos) << text;

    const std::string json = rig.run("users", {}, true);
    EXPECT_TRUE(isAscii(json)) << json;
    const Json users = Json::parse(json.substr(3))["users"];
    ASSERT_EQ(users.size(), 2u);
    for (const auto& u : users) {
        if (u["uid"] == 7) EXPECT_EQ(u["username"], spoof);
        else EXPECT_EQ(u["username"], "bad\xef\xbf\xbd\x1b[31m");  // U+FFFD for the stray byte
        EXPECT_EQ(u["room_name"], "Hall");
        EXPECT_EQ(u["role"], 0);
    }
}

TEST(ControlCommands, ActionsAreLoggedWithThePeerAndRefusedBeforeActing) {
    Rig rig;
    auto room = rig.w.makeRoom("Hall");
    rig.w.addMember(room, 7, "Anna");

    // 9 is a valid UID that nobody has, so the answer is not_found. 70000 does not fit the 16 bits
    // of a UID and is refused as a usage error before any lookup.
    EXPECT_EQ(rig.run("kick", {"9"}), "ERR not_found: no client with UID 9 is connected\n");
    EXPECT_EQ(rig.run("kick", {"70000"}), "ERR usage: Error: Invalid UID (must be a number).\n");
    // The level is put in upper case before it is checked, so the message shows VERBOSE.
    EXPECT_EQ(rig.run("loglevel", {"verbose"}),
              "ERR usage: Invalid level: VERBOSE. Available: DEBUG, INFO, WARN, ERROR\n");
    EXPECT_TRUE(rig.fake.kicks.empty());
    EXPECT_TRUE(rig.fake.levels.empty());
    EXPECT_TRUE(rig.w.capture->find("Control command").empty()) << "nothing acted, nothing to log";

    // The words after the UID are joined with single spaces into one reason, "too loud".
    const std::string kick = rig.run("kick", {"7", "too", "loud"});
    EXPECT_TRUE(std::regex_search(
        kick, std::regex(R"(^OK\n\d\d:\d\d:\d\d \| A request has been sent to kick the user at UID 7\n$)")))
        << kick;
    ASSERT_EQ(rig.fake.kicks.size(), 1u);
    EXPECT_EQ(rig.fake.kicks[0], (std::pair<uint16_t, std::string>{7, "too loud"}));
    // The lower-case argument reaches setLogLevel as WARN, and the reply names that form as well.
    EXPECT_EQ(rig.runJson("loglevel", {"warn"}), (Json{{"level", "WARN"}}));
    EXPECT_EQ(rig.fake.levels, std::vector<std::string>{"WARN"});
    const Json save = rig.runJson("save");
    EXPECT_EQ(save["committed"], true);
    // 12 ms are reported in seconds, as 0.012.
    EXPECT_DOUBLE_EQ(save["duration_seconds"].get<double>(), 0.012);

    // Just the three commands that acted have left a line, in the order they ran; the refused ones
    // above add none.
    const auto lines = rig.w.capture->find("Control command");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(attr(lines[0], "command"), "kick");
    EXPECT_EQ(attr(lines[0], "args"), "7 too loud");
    EXPECT_EQ(attr(lines[0], "peer_uid"), "1000");
    EXPECT_EQ(attr(lines[0], "peer_pid"), "4321");
    EXPECT_EQ(attr(lines[1], "command"), "loglevel");
    EXPECT_EQ(attr(lines[2], "command"), "save");

    // exit answers first; the stop runs once the reply has left.
    auto exit = rig.commands.run(ControlRequest{false, "exit", {}}, rig.peer);
    EXPECT_NE(exit.text.find(" | The server is shutting down.\n"), std::string::npos);
    // Asserted because calling an empty function would throw an exception of another kind.
    ASSERT_TRUE(exit.afterSent);
    // The exception comes from FakeCommands::stop, which shows that the stop sits in afterSent and
    // did not run together with the reply.
    EXPECT_THROW(exit.afterSent(), std::runtime_error);
}

TEST(ControlCommands, TokensShowOnlyTheirStartAndTenThousandMembersComeOutWhole) {
    Rig rig;
    auto room = rig.w.makeRoom("Hall");
    const auto now = std::chrono::system_clock::now();
    // A permanent token has no expiry, so its expires_at must be null in the JSON, not the epoch.
    room->putToken("a-key", RoomToken{"SECRETTOKENVALUE1", {}, true});
    room->putToken("b-key", RoomToken{"OTHERSECRETVALUE2", now + std::chrono::hours(1), false, 7});
    const Json tokens = rig.runJson("tokens", {room->UID});
    EXPECT_EQ(tokens["room_name"], "Hall");
    ASSERT_EQ(tokens["tokens"].size(), 2u);
    // The first six characters are shown.
    EXPECT_EQ(tokens["tokens"][0]["token_start"], "SECRET");
    EXPECT_EQ(tokens["tokens"][0]["expires_at"], nullptr);
    EXPECT_EQ(tokens["tokens"][1]["token_start"], "OTHERS");
    EXPECT_EQ(tokens["tokens"][1]["expired"], false);
    // The raw reply is searched too, so the rest of the first token can't slip out under another
    // field.
    EXPECT_EQ(rig.run("tokens", {room->UID}, true).find("TOKENVALUE"), std::string::npos);

    // One room of 10,000 members, listed in one go.
    constexpr uint16_t kMembers = 10000;
    MemberList list;
    // The UIDs run from 100 to 10099 and fit in 16 bits. Each member is both registered as a
    // client and put in the list, because the tree shows a user line just for listed members who
    // are registered.
    for (uint16_t uid = 100; uid < 100 + kMembers; ++uid) {
        ClientSeed seed;
        seed.UID = uid;
        seed.Username = "member-" + std::to_string(uid);
        seed.RoomUID = room->UID;
        seed.ListSynced = true;
        rig.w.server->clients().insert(makeClient(std::move(seed), WallClock::now(), MonoClock::now()));
        list.push_back(wire::UserInListInfo{uid, "member-" + std::to_string(uid), "PK", 0});
    }
    // Replaces the whole list in one edit instead of 10,000 single ones.
    rig.w.editList(*room, [&](MemberList& l) { l = list; });
    const Json tree = rig.runJson("tree");
    ASSERT_EQ(tree["rooms"].size(), 1u);
    EXPECT_EQ(tree["rooms"][0]["members"].size(), kMembers);
    const std::string text = rig.run("tree");
    size_t lines = 0;
    // Starting again one byte past the last match finds the next line and can't count the same one
    // twice.
    for (size_t at = text.find("   ├─ User: member-"); at != std::string::npos;
         at = text.find("   ├─ User: member-", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, kMembers);
}

}  // namespace ostrel::test_support
