#pragma once
// Blocking jobs that outside input asks for (password comparisons), run on
// the blocking pool a few at a time and taken in turn across their sources:
// each round serves one job of every source that has one waiting, so a source
// that repeats requests delays the others by at most one job of its own per
// round.
//
// Bounded: a source holds at most `perSource` jobs (queued or running) and at
// most `maxQueued` jobs wait in all. A job beyond either bound is refused at
// once (never run) and counted.
#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>

namespace ostrel {

struct FairQueueLimits {
    size_t maxQueued = 256;
    size_t perSource = 4;
    size_t concurrency = 2;
};

class FairJobQueue {
public:
    using Limits = FairQueueLimits;

    FairJobQueue(asio::thread_pool& pool, Limits limits);
    FairJobQueue(const FairJobQueue&) = delete;
    FairJobQueue& operator=(const FairJobQueue&) = delete;

    // Queues job for source; false (and the job is dropped unrun) when the
    // queue or the source's share is full.
    bool submit(uint32_t source, std::function<void()> job);

    // Jobs refused so far.
    uint64_t refused() const { return state_->refused.load(std::memory_order_relaxed); }
    // Jobs waiting (not running).
    size_t queued() const;
    const Limits& limits() const { return state_->limits; }

    // Runs f() through the queue on the blocking pool and resumes the awaiting
    // coroutine on its own executor with the result, or with nullopt when the
    // queue refused it: `std::optional<R> r = co_await queue.run(source, fn);`.
    // A plain asynchronous operation, like Runtime::runBlocking.
    template <class F>
    auto run(uint32_t source, F f) {
        using R = std::invoke_result_t<F&>;
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<R>)>(
            [this, source](auto handler, F fn) {
                using H = decltype(handler);
                auto h = std::make_shared<H>(std::move(handler));
                auto complete = [h](std::optional<R> result) {
                    auto ex = asio::get_associated_executor(*h);
                    asio::post(ex, [h, result = std::move(result)]() mutable { std::move (*h)(std::move(result)); });
                };
                auto fnShared = std::make_shared<F>(std::move(fn));
                if (!submit(source, [complete, fnShared] { complete(std::optional<R>((*fnShared)())); })) {
                    complete(std::nullopt);
                }
            },
            asio::use_awaitable, std::move(f));
    }

private:
    // Shared with the jobs on the pool, so that a job finishing after the
    // queue's owner has gone still finds it.
    struct State {
        State(asio::thread_pool& p, Limits l) : pool(p), limits(l) {}
        asio::thread_pool& pool;
        const Limits limits;
        std::mutex mu;
        std::unordered_map<uint32_t, std::deque<std::function<void()>>> waiting;
        std::unordered_map<uint32_t, size_t> held;  // per source: queued + running
        std::deque<uint32_t> turn;                  // sources with waiting jobs, in serving order
        size_t queued = 0;
        size_t running = 0;
        std::atomic<uint64_t> refused{0};
    };
    static void pump(const std::shared_ptr<State>& s, std::unique_lock<std::mutex>& lock);

    std::shared_ptr<State> state_;
};

}  // namespace ostrel
