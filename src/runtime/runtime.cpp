/*
 * Starts and stops the io threads and the blocking pool.
 */
#include "runtime/runtime.h"

namespace ostrel {

Runtime::Runtime(unsigned ioThreads, unsigned blockingThreads)
    : io_(static_cast<int>(ioThreads)),
      work_(asio::make_work_guard(io_)),
      blocking_(blockingThreads),
      ioThreadCount_(ioThreads == 0 ? 1 : ioThreads) {}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
    if (started_) return;
    started_ = true;
    for (unsigned i = 0; i < ioThreadCount_; ++i) {
        threads_.emplace_back([this] { io_.run(); });
    }
}

// Must not be called on an io thread, which would then try to join itself.
void Runtime::stopIoThreads() {
    io_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

void Runtime::stop() {
    work_.reset();
    stopIoThreads();
    // Jobs not yet started are abandoned; join waits for the running ones.
    blocking_.stop();
    blocking_.join();
}

}  // namespace ostrel
