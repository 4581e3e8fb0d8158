#include "logging/async_handler.h"

#include <algorithm>
#include <string>
#include <utility>

namespace ostrel {

AsyncLogHandler::AsyncLogHandler(std::shared_ptr<TeeHandler> outputs, size_t capacity)
    : outputs_(std::move(outputs)), capacity_(std::max<size_t>(capacity, 1)) {
    // Reserved up front so that queuing a record never grows the queue; the
    // writer swaps its emptied batch back in, which keeps the reservation.
    queue_.reserve(capacity_);
    writer_ = std::thread([this] { writerLoop(); });
}

AsyncLogHandler::~AsyncLogHandler() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

bool AsyncLogHandler::enabled(LogLevel level) const { return outputs_->enabled(level); }

void AsyncLogHandler::handle(const LogRecord& record) {
    TeeHandler::OutputSet outputs = outputs_->outputsFor(record.level);
    if (outputs != 0) enqueue(LogRecord(record), outputs);
}

void AsyncLogHandler::consume(LogRecord&& record) {
    TeeHandler::OutputSet outputs = outputs_->outputsFor(record.level);
    if (outputs != 0) enqueue(std::move(record), outputs);
}

void AsyncLogHandler::enqueue(LogRecord&& record, TeeHandler::OutputSet outputs) {
    bool wasEmpty;
    {
        std::lock_guard lock(mu_);
        if (queue_.size() >= capacity_) {
            ++pendingDrops_;
            droppedTotal_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        wasEmpty = queue_.empty();
        queue_.push_back(Entry{std::move(record), outputs});
        ++queued_;
    }
    // The writer sleeps only on an empty queue, so only the first record wakes it.
    if (wasEmpty) wake_.notify_one();
}

void AsyncLogHandler::flush() { (void)flushFor(kFlushTimeout); }

bool AsyncLogHandler::flushFor(std::chrono::milliseconds timeout) {
    if (std::this_thread::get_id() == writer_.get_id()) return false;
    std::unique_lock lock(mu_);
    const uint64_t target = queued_;
    return written_.wait_for(lock, timeout, [&] { return writtenUpTo_ >= target; });
}

uint64_t AsyncLogHandler::droppedRecords() const { return droppedTotal_.load(std::memory_order_relaxed); }

void AsyncLogHandler::writerLoop() {
    std::vector<Entry> batch;
    batch.reserve(capacity_);
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [&] { return !queue_.empty() || pendingDrops_ > 0 || stop_; });
        if (queue_.empty() && pendingDrops_ == 0) return;  // stopping, and everything is written
        // Take the whole queue at once: callers wait on the lock only for a swap.
        // The drops counted so far happened while these records filled the
        // queue, so they are reported right after them.
        batch.swap(queue_);
        const uint64_t dropped = std::exchange(pendingDrops_, 0);
        const uint64_t upTo = queued_;
        lock.unlock();
        writeBatch(batch, dropped);
        batch.clear();
        if (afterBatch_) afterBatch_();
        lock.lock();
        writtenUpTo_ = upTo;
        written_.notify_all();
    }
}

void AsyncLogHandler::writeBatch(const std::vector<Entry>& batch, uint64_t dropped) {
    for (const Entry& e : batch) {
        // The writer must outlive one bad record (an allocation failure while
        // formatting): that record is lost, the others are written.
        try {
            outputs_->handleFor(e.record, e.outputs);
        } catch (...) {
        }
    }
    if (dropped == 0) return;
    try {
        LogRecord report;
        report.time = std::chrono::system_clock::now();
        report.level = LogLevel::Warn;
        report.message = std::string(kOverflowMessage);
        report.attrs.push_back(LogAttr{"dropped", std::to_string(dropped)});
        outputs_->handleFor(report, outputs_->outputsFor(report.level));
    } catch (...) {
    }
}

}  // namespace ostrel
