/*
 * Runs jobs on a thread pool, rotating between their sources. submit checks the limits and files
 * the job, pump hands jobs to the pool, and each finished job calls pump again, so the queue
 * drains without a thread of its own.
 */
#include "runtime/fair_queue.h"

namespace ostrel {

FairJobQueue::FairJobQueue(asio::thread_pool& pool, Limits limits) : state_(std::make_shared<State>(pool, limits)) {}

bool FairJobQueue::submit(uint32_t source, std::function<void()> job) {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    size_t& held = s.held[source];
    if (held >= s.limits.perSource || s.queued >= s.limits.maxQueued) {
        // The lookup above created a zero entry for an unknown source; removing it keeps refused
        // sources from filling the map.
        if (held == 0) s.held.erase(source);
        s.refused.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    ++held;
    auto& jobs = s.waiting[source];
    // A source with waiting jobs stands in turn exactly once, so it joins only when its list was
    // empty.
    if (jobs.empty()) s.turn.push_back(source);
    jobs.push_back(std::move(job));
    ++s.queued;
    pump(state_, lock);
    return true;
}

size_t FairJobQueue::queued() const {
    std::lock_guard lock(state_->mu);
    return state_->queued;
}

// Starts waiting jobs, one per source in turn, while fewer than `concurrency`
// run. Called with the lock held.
void FairJobQueue::pump(const std::shared_ptr<State>& state, std::unique_lock<std::mutex>&) {
    State& s = *state;
    // With both of two slots busy and a3, a4, b1 waiting in that order, freed slots take a3, b1,
    // then a4.
    while (s.running < s.limits.concurrency && !s.turn.empty()) {
        const uint32_t source = s.turn.front();
        s.turn.pop_front();
        auto it = s.waiting.find(source);
        std::function<void()> job = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) {
            s.waiting.erase(it);
        } else {
            s.turn.push_back(source);  // its next job waits for the next round
        }
        --s.queued;
        ++s.running;
        asio::post(s.pool, [state, source, job = std::move(job)]() mutable {
            job();
            // Destroys the job's captures before the lock is taken, so their destructors run
            // outside it.
            job = nullptr;
            State& st = *state;
            std::unique_lock lock(st.mu);
            --st.running;
            auto h = st.held.find(source);
            if (h != st.held.end() && --h->second == 0) st.held.erase(h);
            pump(state, lock);
        });
    }
}

}  // namespace ostrel
