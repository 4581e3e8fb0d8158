#pragma once
// Periodic maintenance: every operation runs on one strand, so the operations
// never overlap. A timer that comes due while another operation holds the
// strand keeps one pending tick, taken as soon as the strand is free; further
// missed ticks are dropped, and the next tick is planned from the time the
// late one ran (never two runs back to back to make up for lost time).
#include <asio.hpp>

#include <chrono>
#include <functional>

#include "common/clock.h"
#include "runtime/task_group.h"

namespace ostrel {

// The next planned tick after one that was planned for `planned` and ran at
// `ranAt`: one period on when the run was on time (or late by less than a
// period), otherwise one period after the run.
MonoTime nextTick(MonoTime planned, MonoTime ranAt, std::chrono::nanoseconds period);

class Scheduler {
public:
    Scheduler(const asio::any_io_executor& ex, TaskGroup& tasks) : strand_(asio::make_strand(ex)), tasks_(tasks) {}
    // Runs op every period, first after one period.
    void every(std::chrono::nanoseconds period, std::function<void()> op);

private:
    asio::strand<asio::any_io_executor> strand_;
    TaskGroup& tasks_;
};

}  // namespace ostrel
