#pragma once
// The asynchronous stage of the log pipeline. A log call on any thread (receive
// workers, io threads, lock holders) only moves its record into a bounded queue
// and returns; one writer thread takes the queued records and passes them, in
// the order they were queued, to the outputs of a TeeHandler (the console and
// the log file), which format and write them. A slow terminal, a full pipe or a
// slow disk therefore stalls only the writer thread, never the caller.
//
// Behaviour details:
// - Which outputs get a record is decided at the log call, from their levels
//   at that moment (TeeHandler::outputsFor), exactly as a synchronous tee
//   would: a console level changed while records wait in the queue applies to
//   the records logged after the change.
// - The queue holds at most `capacity` records. A record arriving at a full
//   queue is dropped and counted; the caller never waits for room. Once the
//   writer has written the records that filled the queue, it writes one WARN
//   record kOverflowMessage with the attribute dropped=<count> to every output
//   whose level lets WARN through (the console and the file at the default
//   levels). droppedRecords() keeps the total for the life of the handler.
// - Records that are written keep their order; the overflow report comes after
//   the records that were kept before the drops and before anything queued
//   after them.
// - enabled() asks the outputs' levels on the caller's thread (atomic reads).
// - The queue's lock is held only to append a record or to swap the whole
//   queue out; formatting and writing run with no lock of this handler held.
// - flush() waits until every record queued before the call (and the overflow
//   report for drops before the call) has been written, for at most
//   kFlushTimeout, so that a stalled terminal cannot hold up the end of the
//   process for ever. The destructor lets the writer drain the queue, then
//   joins it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "logging/tee_handler.h"

namespace ostrel {

class AsyncLogHandler : public LogHandler {
public:
    static constexpr size_t kDefaultCapacity = 8192;
    static constexpr std::chrono::seconds kFlushTimeout{5};
    static constexpr std::string_view kOverflowMessage = "Log queue overflowed, records were dropped";

    // Starts the writer thread. A capacity of 0 is taken as 1.
    explicit AsyncLogHandler(std::shared_ptr<TeeHandler> outputs, size_t capacity = kDefaultCapacity);
    ~AsyncLogHandler() override;
    AsyncLogHandler(const AsyncLogHandler&) = delete;
    AsyncLogHandler& operator=(const AsyncLogHandler&) = delete;

    bool enabled(LogLevel level) const override;
    // Queues a copy of the record, or counts it as dropped when the queue is full.
    void handle(const LogRecord& record) override;
    // Queues the record itself, or counts it as dropped when the queue is full.
    void consume(LogRecord&& record) override;
    // flushFor(kFlushTimeout).
    void flush() override;

    // Waits until the records queued before the call are written. Returns false
    // when the timeout passed first, and at once when called from the writer
    // thread itself (which would otherwise wait for itself).
    bool flushFor(std::chrono::milliseconds timeout);

    // Records dropped because the queue was full, since construction.
    uint64_t droppedRecords() const;

    // Runs on the writer thread after each batch it wrote (no lock of this
    // handler held); set before the first record is queued.
    void setAfterBatch(std::function<void()> hook) { afterBatch_ = std::move(hook); }

    size_t capacity() const { return capacity_; }

private:
    struct Entry {
        LogRecord record;
        TeeHandler::OutputSet outputs = 0;
    };
    void enqueue(LogRecord&& record, TeeHandler::OutputSet outputs);
    void writerLoop();
    void writeBatch(const std::vector<Entry>& batch, uint64_t dropped);

    const std::shared_ptr<TeeHandler> outputs_;
    const size_t capacity_;

    mutable std::mutex mu_;
    std::condition_variable wake_;     // the writer: records queued or stop requested
    std::condition_variable written_;  // flush(): a batch has been written
    std::vector<Entry> queue_;
    uint64_t queued_ = 0;        // records accepted, ever
    uint64_t writtenUpTo_ = 0;   // records accepted and written (or given up on)
    uint64_t pendingDrops_ = 0;  // drops not yet reported
    bool stop_ = false;
    std::atomic<uint64_t> droppedTotal_{0};

    std::function<void()> afterBatch_;
    std::thread writer_;
};

}  // namespace ostrel
