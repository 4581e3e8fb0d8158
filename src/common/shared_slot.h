#pragma once
// A shared_ptr that many threads copy out while a rare writer replaces it.
//
// A one-byte spin lock orders each copy against the writer: a reader holds it
// for a reference-count increment, a writer for a pointer swap, and nothing
// is allocated or destroyed under it. The standard library's
// atomic<shared_ptr> (libstdc++ 12) does the same with a lock bit, but drops
// the bit after a read without a release order: ThreadSanitizer reports the
// read and the next writer's swap as a race, and a weakly ordered processor
// may let the read see the writer's pointer with the old reference count.
#include <atomic>
#include <memory>
#include <thread>

namespace ostrel {

template <class T>
class SharedSlot {
public:
    SharedSlot() = default;
    explicit SharedSlot(std::shared_ptr<T> p) : ptr_(std::move(p)) {}
    SharedSlot(const SharedSlot&) = delete;
    SharedSlot& operator=(const SharedSlot&) = delete;

    std::shared_ptr<T> load() const {
        lock();
        std::shared_ptr<T> p = ptr_;
        unlock();
        return p;
    }
    // Puts p in the slot and returns what it held, for the caller to drop
    // outside the lock.
    std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
        lock();
        ptr_.swap(p);
        unlock();
        return p;
    }

private:
    void lock() const {
        while (busy_.exchange(true, std::memory_order_acquire)) {
            while (busy_.load(std::memory_order_relaxed)) std::this_thread::yield();
        }
    }
    void unlock() const { busy_.store(false, std::memory_order_release); }

    mutable std::atomic<bool> busy_{false};
    std::shared_ptr<T> ptr_;
};

}  // namespace ostrel
