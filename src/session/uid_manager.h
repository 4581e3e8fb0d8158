#pragma once
// Hands out client UIDs 1..65535 in rising order, wrapping to 1, skipping UIDs
// still in use. UID 0 is never handed out: it marks the server in its own
// encrypted datagrams.
#include <bitset>
#include <cstdint>
#include <mutex>

#include "common/result.h"

namespace ostrel {

class UIDManager {
public:
    Result<uint16_t> get();
    void release(uint16_t uid);
    // Marks a UID as used (state restoration).
    void markUsed(uint16_t uid);
    bool isUsed(uint16_t uid) const;
    size_t usedCount() const;
    // For tests: where the next search starts.
    void setLastAssignedForTest(uint16_t uid);

private:
    mutable std::mutex mu;
    std::bitset<65536> used;
    size_t usedCount_ = 0;
    uint16_t lastAssignedUID = 0;
};

}  // namespace ostrel
