/*
 * Each call to every() starts one endless coroutine that sleeps until an absolute planned time,
 * runs its operation inline on the shared strand, and lets nextTick() choose the next time.
 */
#include "server/scheduler.h"

#include "runtime/timer.h"

namespace ostrel {

MonoTime nextTick(MonoTime planned, MonoTime ranAt, std::chrono::nanoseconds period) {
    const auto step = std::chrono::duration_cast<MonoClock::duration>(period);
    MonoTime next = planned + step;
    // With a 10 s period and a tick planned for 100, running at 103 gives 110, while running at
    // 112 gives 122.
    if (next <= ranAt) next = ranAt + step;
    return next;
}

namespace {
asio::awaitable<void> tickLoop(asio::strand<asio::any_io_executor> strand, std::chrono::nanoseconds period,
                               std::function<void()> op) {
    MonoTimer timer(strand);
    MonoTime planned = MonoClock::now() + std::chrono::duration_cast<MonoClock::duration>(period);
    for (;;) {
        timer.expires_at(planned);
        co_await timer.async_wait(asio::use_awaitable);
        // Read before op(), so the operation's own duration does not count as lateness here.
        const MonoTime ranAt = MonoClock::now();
        op();
        planned = nextTick(planned, ranAt, period);
    }
}
}  // namespace

void Scheduler::every(std::chrono::nanoseconds period, std::function<void()> op) {
    tasks_.spawnOn(strand_, tickLoop(strand_, period, std::move(op)));
}

}  // namespace ostrel
