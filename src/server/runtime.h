#pragma once
// The server's execution model: one io_context run by a small pool of io
// threads for all non-blocking work (packet handlers, room workers, reliable
// sends, timers), and a separate small pool for blocking jobs (bcrypt, key
// derivation, database saves, HTTPS requests) so that io threads never block.
#include <asio.hpp>

#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace ostrel {

class Runtime {
public:
    Runtime(unsigned ioThreads, unsigned blockingThreads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::thread_pool& blockingPool() { return blocking_; }

    // Starts the io threads; idempotent.
    void start();
    // Stops the io threads and the blocking pool and joins them.
    void stop();

    // Runs f() on the blocking pool and resumes the caller with its result.
    template <class F>
    asio::awaitable<std::invoke_result_t<F>> runBlocking(F f) {
        using R = std::invoke_result_t<F>;
        // The closure is a named local: g++ 12 destroys a capturing lambda
        // temporary twice when it appears inside a co_await expression.
        auto job = [fn = std::move(f)]() mutable -> asio::awaitable<R> { co_return fn(); };
        co_return co_await asio::co_spawn(blocking_.get_executor(), std::move(job), asio::use_awaitable);
    }

    // Starts a detached coroutine on the io threads.
    template <class Awaitable>
    void spawn(Awaitable&& a) {
        asio::co_spawn(io_, std::forward<Awaitable>(a), asio::detached);
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    unsigned ioThreadCount_;
    std::vector<std::thread> threads_;
    bool started_ = false;
};

}  // namespace ostrel
