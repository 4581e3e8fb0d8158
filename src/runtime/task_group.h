#pragma once
// The owner of the server's waiting coroutines (reliable sends, room workers,
// synchronisations, delayed kicks, timers). Every task is started through a
// group; the group can cancel all of them at shutdown and tell when the last
// one has ended, so no task outlives the services it refers to.
//
// Cancellation: cancelAll() emits terminal cancellation to every task's slot.
// Asio's cancellation slots are not thread-safe, so cancelAll() must run while
// no io thread runs these tasks (the server stops its io threads first, then
// cancels, then runs the io context on its own thread until the tasks have
// unwound: see Runtime::drainOnCaller).
//
// A finished task's signal is kept for a grace period before it is freed: Asio
// keeps the task's cancellation state inside the memory of the slot and still
// uses it while the completion handler runs and the task's frames unwind, which
// happens on that thread after the handler returns.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace ostrel {

class TaskGroup {
public:
    explicit TaskGroup(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts the coroutine on a strand of its own on the group's executor.
    // Ignored once cancelAll() has run. The strand matters where a task
    // waits for the first of several operations (a parallel group: an ACK or
    // a timer): their completions would otherwise run on two io threads at
    // once and touch the task's cancellation slot together, which Asio does
    // not allow (ThreadSanitizer reported it).
    template <class Awaitable>
    void spawn(Awaitable&& task) {
        spawnOn(asio::make_strand(ex_), std::forward<Awaitable>(task));
    }

    // The same on another executor (a strand of the same io context).
    template <class Executor, class Awaitable>
    void spawnOn(const Executor& ex, Awaitable&& task) {
        uint64_t id = 0;
        asio::cancellation_slot slot;
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            id = ++nextId_;
            auto signal = std::make_unique<asio::cancellation_signal>();
            slot = signal->slot();
            tasks_.emplace(id, std::move(signal));
        }
        // The lock is released first: the task may run (and end) inline.
        asio::co_spawn(
            ex, std::forward<Awaitable>(task),
            asio::bind_cancellation_slot(slot, [this, id](const std::exception_ptr&, auto&&...) { finished(id); }));
    }

    // Terminal cancellation to every running task; later spawns are ignored.
    void cancelAll();

    // Number of tasks that have not ended.
    size_t size() const;

    const asio::any_io_executor& executor() const { return ex_; }

private:
    void finished(uint64_t id);

    // Signals of finished tasks are freed once they are this old.
    static constexpr std::chrono::seconds kSignalGrace{1};
    struct Retired {
        std::chrono::steady_clock::time_point at;
        std::unique_ptr<asio::cancellation_signal> signal;
    };

    asio::any_io_executor ex_;
    mutable std::mutex mu_;
    bool closed_ = false;
    uint64_t nextId_ = 0;
    std::unordered_map<uint64_t, std::unique_ptr<asio::cancellation_signal>> tasks_;
    std::deque<Retired> retired_;
};

}  // namespace ostrel
