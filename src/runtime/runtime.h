#pragma once
// The server's execution model: one io_context run by a small pool of io
// threads for all non-blocking work (packet handlers, room workers, reliable
// sends, timers), and a separate small pool for blocking jobs (bcrypt, key
// derivation, database saves, HTTPS requests) so that io threads never block.
#include <asio.hpp>

#include <chrono>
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

    // Runs f() on the blocking pool and resumes the awaiting coroutine on its
    // own executor with the result: `R r = co_await runtime.runBlocking(fn);`.
    //
    // Written as a plain asynchronous operation rather than a coroutine that
    // hops executors: with g++ 12 a coroutine that moves a by-value callable
    // into a lambda capture destroys it from a corrupted frame slot.
    template <class F>
    auto runBlocking(F f) {
        using R = std::invoke_result_t<F&>;
        static_assert(!std::is_void_v<R>, "the blocking job returns a value");
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
            [this](auto handler, F fn) {
                asio::post(blocking_, [handler = std::move(handler), fn = std::move(fn)]() mutable {
                    R result = fn();
                    auto ex = asio::get_associated_executor(handler);
                    asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                        std::move(handler)(std::move(result));
                    });
                });
            },
            asio::use_awaitable, std::move(f));
    }

    // Runs f on an io thread.
    template <class F>
    void post(F f) {
        asio::post(io_, std::move(f));
    }

    // Stops the io threads (the blocking pool keeps running), then runs the
    // io context on the calling thread until `done()` holds or `limit` passes.
    // Used at shutdown to let cancelled tasks unwind without racing io threads.
    template <class Pred>
    void drainOnCaller(Pred done, std::chrono::milliseconds limit) {
        stopIoThreads();
        io_.restart();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io_.run_for(std::chrono::milliseconds(5));
            io_.restart();
        }
    }

    // Stops and joins the io threads only.
    void stopIoThreads();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    unsigned ioThreadCount_;
    std::vector<std::thread> threads_;
    bool started_ = false;
};

}  // namespace ostrel
