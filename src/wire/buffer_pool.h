#pragma once
// A shared pool of reusable 2048-byte packet buffers. Receiving and building datagrams
// takes buffers from here instead of allocating one per datagram.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace ostrel::wire {

// No datagram the server reads or writes is longer than this.
constexpr size_t kMaxDatagram = 2048;

class BufferPool;

// A buffer on loan from a pool: move-only; goes back to its pool when destroyed or reset.
// A default-constructed or moved-from handle holds no buffer.
class PacketBuffer {
public:
    PacketBuffer() = default;
    PacketBuffer(PacketBuffer&& other) noexcept;
    PacketBuffer& operator=(PacketBuffer&& other) noexcept;
    PacketBuffer(const PacketBuffer&) = delete;
    PacketBuffer& operator=(const PacketBuffer&) = delete;
    ~PacketBuffer();

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    static constexpr size_t capacity() { return kMaxDatagram; }

    // Number of meaningful bytes (set by whoever fills the buffer); at most capacity().
    size_t size() const { return size_; }
    void setSize(size_t n) { size_ = n < kMaxDatagram ? n : kMaxDatagram; }

    std::span<uint8_t> bytes() { return {data_, size_}; }
    std::span<const uint8_t> bytes() const { return {data_, size_}; }

    bool valid() const { return data_ != nullptr; }
    explicit operator bool() const { return valid(); }

    // Returns the buffer to its pool now; the handle is empty afterwards.
    void reset();

private:
    friend class BufferPool;
    PacketBuffer(BufferPool* pool, uint8_t* data) : pool_(pool), data_(data) {}

    BufferPool* pool_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Thread-safe: a mutex guards a free list of buffers, held only for one push or pop.
// Buffers beyond maxIdle are freed on return, so a burst does not pin its memory forever.
// Every PacketBuffer must be returned before its pool is destroyed.
class BufferPool {
public:
    explicit BufferPool(size_t maxIdle = 4096);
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A buffer of kMaxDatagram bytes with size 0; its contents are unspecified.
    PacketBuffer acquire();

    // Buffers waiting in the free list.
    size_t idleCount() const;

private:
    friend class PacketBuffer;
    void release(uint8_t* data) noexcept;

    const size_t maxIdle_;
    mutable std::mutex mutex_;
    std::vector<uint8_t*> free_;
};

// The process-wide pool shared by the receive loop and the packet builders.
BufferPool& sharedBufferPool();

}  // namespace ostrel::wire
