#pragma once
// A gate that every send passes through, and that shutdown closes for good.
//
// close() returns only once no send that passed the gate is still running, so
// after it returns not one more datagram leaves: the final state save reads
// the session counters after it, and no counter it stores can then be
// exceeded by a datagram that went out.
//
// Each sending thread marks itself busy in a slot of its own (its own cache
// line: nothing is shared between senders) before it looks at the gate, and
// clear again after the send; close() sets the flag and then waits for every
// slot that was busy. Both sides store first and load second with sequential
// consistency, so a sender either sees the gate closed or is seen busy.
#include <atomic>

namespace ostrel {

class SendGate {
public:
    // Marks the calling thread busy; false (and not busy) once the gate is closed.
    bool enter();
    // Ends the send begun by a successful enter().
    void leave();
    // Closes the gate and waits until every thread has left it. Idempotent.
    void close();
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // enter() ... leave() as a scope.
    class Pass {
    public:
        explicit Pass(SendGate& g) : gate_(g), open_(g.enter()) {}
        ~Pass() {
            if (open_) gate_.leave();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return open_; }

    private:
        SendGate& gate_;
        bool open_;
    };

private:
    std::atomic<bool> closed_{false};
};

}  // namespace ostrel
