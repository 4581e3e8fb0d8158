#include "server/scheduler.h"

namespace ostrel {

namespace {
asio::awaitable<void> tickLoop(asio::strand<asio::any_io_executor> strand, std::chrono::nanoseconds period,
                               std::function<void()> op) {
    asio::steady_timer timer(strand);
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        op();
        next += period;
        auto now = std::chrono::steady_clock::now();
        if (next <= now) next = now;  // one held tick runs at once; the rest are dropped
    }
}
}  // namespace

void Scheduler::every(std::chrono::nanoseconds period, std::function<void()> op) {
    asio::co_spawn(strand_, tickLoop(strand_, period, std::move(op)), asio::detached);
}

}  // namespace ostrel
