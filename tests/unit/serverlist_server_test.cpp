// The server's use of the server list: the settings come from the environment,
// a public server announces at once and then every serverlist_interval with
// its current counts, and a server that is not public never calls the list.
#include <gtest/gtest.h>

#include <cstdlib>

#include "server_world.h"
#include "serverlist_service.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test_support::pollUntil;
using test_support::ServerListService;
using test_support::ServerWorld;

// Points the server's settings at the loopback list (each test runs in a
// process of its own, so the environment does not leak).
void useList(const ServerListService& service) {
    setenv("OSTREL_SERVERLIST_URL", service.baseUrl().c_str(), 1);
    setenv("OSTREL_SERVERLIST_TOKEN", "WorldTokenWorldToken1234", 1);
    setenv("OSTREL_SERVERLIST_ROOT_KEY", service.rootKeyB64().c_str(), 1);
    setenv("OSTREL_SERVERLIST_CA_FILE", service.caFile().c_str(), 1);
}

Config listConfig(bool isPublic) {
    Config cfg;
    cfg.Server.ServerListEnabled = isPublic;
    cfg.Server.ServerListInterval = 0;  // 60 s
    cfg.Server.Port = 7001;
    cfg.Server.Address = "0.0.0.0";
    cfg.Server.ServerName = "World";
    cfg.Server.MaxUsers = 10;
    return cfg;
}

TEST(ServerListServer, PublicServerAnnouncesAtOnceThenEverySixtySecondsWithItsCounts) {
    ServerListService service;
    useList(service);
    ServerWorld world(listConfig(true));
    auto room = world.makeRoom("lobby");
    world.addMember(room, 7, "ann");
    world.server->startPeriodicTasks();

    ASSERT_TRUE(pollUntil([&] { return service.count() == 1; }));
    const auto first = service.requests()[0];
    EXPECT_EQ(first.header("Authorization"), "Bearer WorldTokenWorldToken1234");
    EXPECT_EQ(first.field("clients"), "1");
    EXPECT_EQ(first.field("rooms"), "1");
    EXPECT_EQ(first.field("identity_key"), world.server->identityPubKeyB64());
    EXPECT_EQ(first.form.count("ip"), 0u);  // bound to 0.0.0.0, no public address
    ASSERT_TRUE(pollUntil([&] { return world.server->serverList().successCount() == 1; }));

    // Not a second early: at 59 s the timers due have fired and the pool has
    // run what they handed it, and the list has still heard nothing more.
    TestClock::advance(59s);
    ASSERT_TRUE(world.settle());
    EXPECT_EQ(service.count(), 1u);
    TestClock::advance(1s);
    ASSERT_TRUE(pollUntil([&] { return service.count() == 2; }));
    TestClock::advance(60s);
    ASSERT_TRUE(pollUntil([&] { return service.count() == 3; }));

    world.server->serverList().unregister();
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].path, "/delete");
    EXPECT_EQ(world.capture->find("ServerList: server successfully unregistered (clean shutdown)").size(), 1u);
}

TEST(ServerListServer, ServerThatIsNotPublicNeverCallsTheList) {
    ServerListService service;
    useList(service);
    ServerWorld world(listConfig(false));
    world.server->startPeriodicTasks();
    for (int i = 0; i < 3; ++i) {
        TestClock::advance(61s);
        ASSERT_TRUE(world.settle());
    }
    world.server->serverList().unregister();
    ASSERT_TRUE(world.settle());
    EXPECT_EQ(service.count(), 0u);
    for (const auto& r : world.capture->all()) EXPECT_FALSE(r.message.starts_with("ServerList")) << r.message;
}

}  // namespace
}  // namespace ostrel
