#include "runtime/task_group.h"

#include <vector>

namespace ostrel {

void TaskGroup::cancelAll() {
    std::vector<asio::cancellation_signal*> signals;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        for (auto& [id, s] : tasks_) signals.push_back(s.get());
    }
    // Emitting may complete an operation inline only through a post, never by
    // ending a task here, so the signals stay valid while they are emitted.
    for (auto* s : signals) s->emit(asio::cancellation_type::terminal);
}

size_t TaskGroup::size() const {
    std::lock_guard lock(mu_);
    return tasks_.size();
}

void TaskGroup::finished(uint64_t id) {
    std::deque<Retired> expired;
    std::lock_guard lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    const auto now = std::chrono::steady_clock::now();
    retired_.push_back(Retired{now, std::move(it->second)});
    tasks_.erase(it);
    // Tasks that ended more than the grace period ago have long unwound.
    while (!retired_.empty() && now - retired_.front().at > kSignalGrace) {
        expired.push_back(std::move(retired_.front()));
        retired_.pop_front();
    }
}

}  // namespace ostrel
