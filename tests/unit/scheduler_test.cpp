// The maintenance scheduler's catch-up rule: the planning of the next tick, and
// two operations sharing the strand on moved server time.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "capture_log.h"
#include "server/scheduler.h"
#include "server_world.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test_support::pollUntil;
using test_support::TestClockGuard;

template <class F>
struct AtScopeEnd {
    F f;
    ~AtScopeEnd() { f(); }
};
template <class F>
AtScopeEnd(F) -> AtScopeEnd<F>;

TEST(SchedulerNextTick, OnePeriodOnUnlessAPeriodOrMoreLateThenOnePeriodAfterTheRun) {
    struct Case {
        const char* name;
        std::chrono::milliseconds planned, ranAt, period, next;
    };
    const std::vector<Case> cases = {
        {"on time", 10s, 10s, 1s, 11s},
        {"late by less than a period", 10s, 10400ms, 1s, 11s},
        {"late by just under a period", 10s, 10999ms, 1s, 11s},
        {"late by exactly a period", 10s, 11s, 1s, 12s},
        {"late by one and a half periods: planned from the run", 10s, 11500ms, 1s, 12500ms},
        {"late by several periods: one run, not one per missed tick", 10s, 14200ms, 1s, 15200ms},
        {"five-second period, 3 s late", 100s, 103s, 5s, 105s},
        {"five-second period, 7 s late", 100s, 107s, 5s, 112s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nextTick(MonoTime(c.planned), MonoTime(c.ranAt), c.period), MonoTime(c.next));
    }
}

TEST(Scheduler, AnOperationHeldBackByAnotherRunsOnceWhenFreedNotOncePerMissedTick) {
    TestClockGuard clock;
    std::mutex mu;
    std::vector<MonoTime> fastRuns;
    std::atomic<int> slowRuns{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto fastCount = [&] {
        std::lock_guard lock(mu);
        return fastRuns.size();
    };
    auto fastAt = [&](size_t i) {
        std::lock_guard lock(mu);
        return fastRuns.at(i);
    };

    Runtime runtime(2, 1);
    runtime.start();
    TaskGroup tasks(runtime.executor());
    Scheduler scheduler(runtime.executor(), tasks);
    scheduler.every(1s, [&] {
        std::lock_guard lock(mu);
        fastRuns.push_back(MonoClock::now());
    });
    // The first run of the slow operation holds the strand until released.
    scheduler.every(1500ms, [&] {
        if (slowRuns.fetch_add(1) == 0) released.wait();
    });
    bool freed = false;
    auto freeSlow = [&] {
        if (!freed) release.set_value();
        freed = true;
    };
    // However the test ends: the slow operation is freed and the tasks unwind
    // (the io threads stop first, as at the server's shutdown).
    AtScopeEnd stop{[&] {
        freeSlow();
        runtime.stopIoThreads();
        tasks.cancelAll();
        runtime.drainOnCaller([&] { return tasks.size() == 0; }, 2000ms);
    }};

    // The loops plan their first tick when they first run on an io thread, which
    // may be after a given advance: time moves in small steps until the slow
    // operation holds the strand. The fast one cannot run from then on.
    auto stepUntil = [](auto pred) {
        for (int i = 0; i < 100 && !pred(); ++i) {
            TestClock::advance(100ms);
            pollUntil(pred, 20ms);
        }
        return pred();
    };
    ASSERT_TRUE(stepUntil([&] { return slowRuns.load() == 1; }));
    const size_t before = fastCount();

    // Three or more ticks of the fast operation come due meanwhile.
    TestClock::advance(3s);
    EXPECT_EQ(fastCount(), before);
    freeSlow();
    ASSERT_TRUE(pollUntil([&] { return fastCount() >= before + 1; }));
    EXPECT_EQ(fastCount(), before + 1);  // one pending tick taken, the others dropped

    // The next run is planned a full period after the late one, not back to back.
    TestClock::advance(1100ms);
    ASSERT_TRUE(pollUntil([&] { return fastCount() >= before + 2; }));
    EXPECT_EQ(fastCount(), before + 2);
    EXPECT_GE(fastAt(before + 1) - fastAt(before), 1s);
    EXPECT_LE(fastAt(before + 1) - fastAt(before), 1500ms);
}

}  // namespace
}  // namespace ostrel
