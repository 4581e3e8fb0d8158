#include "net/send_gate.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel {

namespace {

struct alignas(64) BusySlot {
    std::atomic<bool> busy{false};
};

// Every thread that ever sent has a slot here until it ends. The list is
// shared by all gates: a gate waits for threads busy at any gate, which only
// costs the length of one send.
class SlotRegistry {
public:
    static SlotRegistry& instance() {
        static SlotRegistry* const r = new SlotRegistry;  // outlives every thread's slot
        return *r;
    }
    void add(const std::shared_ptr<BusySlot>& s) {
        std::lock_guard lock(mu_);
        slots_.push_back(s);
    }
    void remove(const BusySlot* s) {
        std::lock_guard lock(mu_);
        slots_.erase(std::remove_if(slots_.begin(), slots_.end(), [s](const auto& p) { return p.get() == s; }),
                     slots_.end());
    }
    std::vector<std::shared_ptr<BusySlot>> snapshot() {
        std::lock_guard lock(mu_);
        return slots_;
    }

private:
    std::mutex mu_;
    std::vector<std::shared_ptr<BusySlot>> slots_;
};

struct ThreadSlot {
    std::shared_ptr<BusySlot> slot = std::make_shared<BusySlot>();
    ThreadSlot() { SlotRegistry::instance().add(slot); }
    ~ThreadSlot() { SlotRegistry::instance().remove(slot.get()); }
};

BusySlot& mySlot() {
    thread_local ThreadSlot mine;
    return *mine.slot;
}

}  // namespace

bool SendGate::enter() {
    BusySlot& s = mySlot();
    s.busy.store(true, std::memory_order_seq_cst);
    if (closed_.load(std::memory_order_seq_cst)) {
        s.busy.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

void SendGate::leave() { mySlot().busy.store(false, std::memory_order_release); }

void SendGate::close() {
    closed_.store(true, std::memory_order_seq_cst);
    for (const auto& s : SlotRegistry::instance().snapshot()) {
        while (s->busy.load(std::memory_order_seq_cst)) std::this_thread::yield();
    }
}

}  // namespace ostrel
