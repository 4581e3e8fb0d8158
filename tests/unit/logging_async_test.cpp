// The asynchronous log pipeline: order, bounded queue with drop report, flush,
// and callers that never wait for a stalled output.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_log.h"
#include "logging/async_handler.h"
#include "logging/tee_handler.h"

using namespace std::chrono_literals;
using ostrel::LogLevel;
using ostrel::test_support::pollUntil;

namespace {

// An output that keeps "LEVEL message k=v ..." lines and, while its gate is
// closed, holds the writer inside handle() like a terminal nobody reads.
class GatedOutput : public ostrel::LogHandler {
public:
    std::atomic<int> minLevel{static_cast<int>(LogLevel::Debug)};

    bool enabled(LogLevel level) const override { return static_cast<int>(level) >= minLevel.load(); }
    void handle(const ostrel::LogRecord& r) override {
        std::string line = std::string(ostrel::levelName(r.level)) + " " + r.message;
        for (const auto& a : r.attrs) line += " " + a.key + "=" + a.value;
        std::unique_lock lock(mu_);
        ++entered_;
        cv_.wait(lock, [&] { return open_; });
        lines_.push_back(std::move(line));
    }
    void close() {
        std::lock_guard lock(mu_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    int entered() const {
        std::lock_guard lock(mu_);
        return entered_;
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = true;
    int entered_ = 0;
    std::vector<std::string> lines_;
};

// Opens the gate when a test leaves early, so that the writer can be joined.
struct OpenOnExit {
    GatedOutput& out;
    ~OpenOnExit() { out.open(); }
};

std::shared_ptr<ostrel::TeeHandler> teeOf(std::shared_ptr<ostrel::LogHandler> out) {
    return std::make_shared<ostrel::TeeHandler>(std::vector<std::shared_ptr<ostrel::LogHandler>>{std::move(out)});
}

struct Pipeline {
    std::shared_ptr<GatedOutput> out = std::make_shared<GatedOutput>();
    std::shared_ptr<ostrel::AsyncLogHandler> async;
    std::unique_ptr<ostrel::Logger> logger;

    explicit Pipeline(size_t capacity = ostrel::AsyncLogHandler::kDefaultCapacity)
        : async(std::make_shared<ostrel::AsyncLogHandler>(teeOf(out), capacity)),
          logger(std::make_unique<ostrel::Logger>(async)) {}
};

}  // namespace

TEST(AsyncLogHandler, KeepsTheOrderOfRecordsFromSeveralThreads) {
    Pipeline p;
    constexpr int kThreads = 4, kPerThread = 1500;  // 6000 records fit into the default queue
    std::mutex order;
    int next = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                // The shared counter fixes the order in which the calls happened.
                std::lock_guard lock(order);
                p.logger->info("record", "seq", next++);
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(p.async->flushFor(30s));

    std::vector<std::string> lines = p.out->lines();
    ASSERT_EQ(lines.size(), size_t{kThreads * kPerThread});
    for (int i = 0; i < kThreads * kPerThread; ++i) {
        ASSERT_EQ(lines[i], "INFO record seq=" + std::to_string(i));
    }
    EXPECT_EQ(p.async->droppedRecords(), 0u);
}

TEST(AsyncLogHandler, AStalledOutputNeverHoldsUpCallersAndOverflowIsReportedOnce) {
    constexpr size_t kCapacity = 16;
    constexpr int kOver = 5;
    Pipeline p(kCapacity);
    OpenOnExit guard{*p.out};
    p.out->close();
    p.logger->warn("stuck");  // the writer takes it and stays inside the output
    ASSERT_TRUE(pollUntil([&] { return p.out->entered() == 1; }));

    // With the writer held, the callers fill the queue and then lose records,
    // without waiting.
    std::atomic<bool> done{false};
    std::thread caller([&] {
        for (int i = 0; i < static_cast<int>(kCapacity) + kOver; ++i) p.logger->info("queued", "n", i);
        done = true;
    });
    bool returned = pollUntil([&] { return done.load(); });
    EXPECT_TRUE(returned) << "log calls waited for the stalled output";
    EXPECT_EQ(p.async->droppedRecords(), uint64_t{kOver});
    EXPECT_FALSE(p.async->flushFor(50ms));  // nothing can be written while the output is stalled

    p.out->open();
    caller.join();
    ASSERT_TRUE(p.async->flushFor(30s));
    p.logger->info("after");
    p.logger->flush();

    std::vector<std::string> want = {"WARN stuck"};
    for (int i = 0; i < static_cast<int>(kCapacity); ++i) want.push_back("INFO queued n=" + std::to_string(i));
    want.push_back("WARN Log queue overflowed, records were dropped dropped=" + std::to_string(kOver));
    want.push_back("INFO after");
    EXPECT_EQ(p.out->lines(), want);
    EXPECT_EQ(p.async->droppedRecords(), uint64_t{kOver});
}

TEST(AsyncLogHandler, OutputsAreChosenAtTheCallAndDestructionDrainsTheQueue) {
    auto out = std::make_shared<GatedOutput>();
    {
        auto async = std::make_shared<ostrel::AsyncLogHandler>(teeOf(out), 64);
        ostrel::Logger logger(async);
        OpenOnExit guard{*out};
        out->close();
        logger.debug("taken by the writer");
        ASSERT_TRUE(pollUntil([&] { return out->entered() == 1; }));
        logger.debug("queued while debug was on");
        out->minLevel = static_cast<int>(LogLevel::Info);  // like the console's `loglevel info`
        logger.debug("logged after the change");
        EXPECT_FALSE(logger.enabled(LogLevel::Debug));
        for (int i = 0; i < 40; ++i) logger.info("pending", "n", i);
        out->open();
        // The handler is destroyed here, normally with records still queued.
    }
    std::vector<std::string> want = {"DEBUG taken by the writer", "DEBUG queued while debug was on"};
    for (int i = 0; i < 40; ++i) want.push_back("INFO pending n=" + std::to_string(i));
    EXPECT_EQ(out->lines(), want);
}
