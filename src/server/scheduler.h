#pragma once
// Periodic maintenance: every operation runs on one strand, so the inline
// operations never overlap. A timer that comes due while an operation runs
// keeps one pending tick, taken right after; further missed ticks are dropped.
#include <asio.hpp>

#include <chrono>
#include <functional>

namespace ostrel {

class Scheduler {
public:
    explicit Scheduler(asio::any_io_executor ex) : strand_(asio::make_strand(ex)) {}
    // Runs op every period, first after one period.
    void every(std::chrono::nanoseconds period, std::function<void()> op);
    asio::strand<asio::any_io_executor>& strand() { return strand_; }

private:
    asio::strand<asio::any_io_executor> strand_;
};

}  // namespace ostrel
