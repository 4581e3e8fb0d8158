#include "wire/buffer_pool.h"

#include <new>
#include <utility>

namespace ostrel::wire {
namespace {
// Cache-line aligned so that two buffers never share a line.
constexpr std::align_val_t kAlign{64};

uint8_t* allocateBuffer() { return static_cast<uint8_t*>(::operator new(kMaxDatagram, kAlign)); }
void freeBuffer(uint8_t* p) noexcept { ::operator delete(p, kMaxDatagram, kAlign); }
}  // namespace

PacketBuffer::PacketBuffer(PacketBuffer&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

PacketBuffer& PacketBuffer::operator=(PacketBuffer&& other) noexcept {
    if (this != &other) {
        reset();
        pool_ = std::exchange(other.pool_, nullptr);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

PacketBuffer::~PacketBuffer() { reset(); }

void PacketBuffer::reset() {
    if (data_ != nullptr) pool_->release(data_);
    pool_ = nullptr;
    data_ = nullptr;
    size_ = 0;
}

BufferPool::BufferPool(size_t maxIdle) : maxIdle_(maxIdle) { free_.reserve(maxIdle < 1024 ? maxIdle : 1024); }

BufferPool::~BufferPool() {
    for (uint8_t* p : free_) freeBuffer(p);
}

PacketBuffer BufferPool::acquire() {
    uint8_t* data = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            data = free_.back();
            free_.pop_back();
        }
    }
    if (data == nullptr) data = allocateBuffer();
    return PacketBuffer(this, data);
}

void BufferPool::release(uint8_t* data) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (free_.size() < maxIdle_) {
            // push_back may need to grow the list; if that allocation fails the buffer is
            // simply freed below.
            try {
                free_.push_back(data);
                return;
            } catch (...) {
            }
        }
    }
    freeBuffer(data);
}

size_t BufferPool::idleCount() const {
    std::lock_guard lock(mutex_);
    return free_.size();
}

BufferPool& sharedBufferPool() {
    // Never destroyed: handler tasks may still return buffers while the process exits.
    static BufferPool* pool = new BufferPool();
    return *pool;
}

}  // namespace ostrel::wire
