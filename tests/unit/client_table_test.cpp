// The clients table: what find() sees through inserts, replacements and
// removals, and that its lock-free look-up never hands out a client that is
// being destroyed (run under the sanitizers).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "session/client_table.h"

namespace ostrel {
namespace {

std::shared_ptr<Client> clientWith(uint16_t uid, const std::string& name) {
    ClientSeed seed;
    seed.UID = uid;
    seed.Username = name;
    return makeClient(std::move(seed), std::chrono::system_clock::now(), MonoClock::now());
}

TEST(ClientTable, FindFollowsInsertReplaceAndRemove) {
    ClientTable table;
    for (uint16_t uid : {uint16_t{0}, uint16_t{1234}, uint16_t{UINT16_MAX}}) {
        SCOPED_TRACE(uid);
        EXPECT_EQ(table.find(uid), nullptr);

        auto first = clientWith(uid, "first");
        table.insert(first);
        EXPECT_EQ(table.find(uid), first);
        EXPECT_TRUE(first->Registered.load());

        // A new client under the same UID takes the slot; removing the old
        // one exactly then leaves the new one in place.
        auto second = clientWith(uid, "second");
        table.insert(second);
        EXPECT_EQ(table.find(uid), second);
        EXPECT_FALSE(first->Registered.load());
        EXPECT_FALSE(table.removeExactly(first));
        EXPECT_EQ(table.find(uid), second);
        EXPECT_EQ(table.count(), 1);

        EXPECT_TRUE(table.removeExactly(second));
        EXPECT_EQ(table.find(uid), nullptr);
        EXPECT_FALSE(second->Registered.load());
        EXPECT_EQ(table.count(), 0);

        table.insert(first);
        EXPECT_EQ(table.remove(uid), first);
        EXPECT_EQ(table.find(uid), nullptr);
        EXPECT_EQ(table.remove(uid), nullptr);
    }
    // Neighbouring UIDs do not see each other's clients.
    auto a = clientWith(7, "a");
    table.insert(a);
    EXPECT_EQ(table.find(6), nullptr);
    EXPECT_EQ(table.find(8), nullptr);
}

// Readers look up UIDs while a writer keeps replacing and removing the
// clients under them, dropping its own references at once: every client a
// reader gets is whole and holds the UID it was found under.
TEST(ClientTable, LockFreeFindRacesWritersSafely) {
    ClientTable table;
    constexpr uint16_t kUids = 4;
    std::atomic<bool> stop{false};
    std::atomic<long> seen{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            long found = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                for (uint16_t uid = 0; uid < kUids; ++uid) {
                    if (auto c = table.find(uid)) {
                        EXPECT_EQ(c->UID, uid);
                        EXPECT_EQ(c->Username.size(), 6u);
                        ++found;
                    }
                }
            }
            seen.fetch_add(found);
        });
    }
    for (int i = 0; i < 20000; ++i) {
        const auto uid = static_cast<uint16_t>(i % kUids);
        if (i % 3 == 2) {
            table.remove(uid);
        } else {
            table.insert(clientWith(uid, "client"));
        }
    }
    stop.store(true);
    for (auto& t : readers) t.join();
    EXPECT_GT(seen.load(), 0);
}

}  // namespace
}  // namespace ostrel
