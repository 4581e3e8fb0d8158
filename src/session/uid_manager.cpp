/*
 * Keeps the UIDs in use in a bitset plus a running count, both changed together under one mutex,
 * so a full table is detected without a scan.
 */
#include "session/uid_manager.h"

namespace ostrel {

Result<uint16_t> UIDManager::get() {
    std::lock_guard lock(mu);
    if (usedCount_ >= 65535) return makeError("server is full, no UIDs available");
    // Starting after the last UID handed out, 65535 steps try each nonzero value once; 65535 is
    // followed by 1.
    for (int i = 0; i < 65535; ++i) {
        lastAssignedUID = lastAssignedUID == 65535 ? 1 : static_cast<uint16_t>(lastAssignedUID + 1);
        if (!used.test(lastAssignedUID)) {
            used.set(lastAssignedUID);
            ++usedCount_;
            return lastAssignedUID;
        }
    }
    return makeError("server is full, cannot find available space for UID");
}

void UIDManager::release(uint16_t uid) {
    std::lock_guard lock(mu);
    // Without this test, a repeated release would lower the count twice for one UID.
    if (uid != 0 && used.test(uid)) {
        used.reset(uid);
        --usedCount_;
    }
}

void UIDManager::markUsed(uint16_t uid) {
    std::lock_guard lock(mu);
    if (uid != 0 && !used.test(uid)) {
        // The search position stays put; get() skips this UID on reaching it.
        used.set(uid);
        ++usedCount_;
    }
}

bool UIDManager::isUsed(uint16_t uid) const {
    std::lock_guard lock(mu);
    return used.test(uid);
}

size_t UIDManager::usedCount() const {
    std::lock_guard lock(mu);
    return usedCount_;
}

void UIDManager::setLastAssignedForTest(uint16_t uid) {
    std::lock_guard lock(mu);
    lastAssignedUID = uid;
}

}  // namespace ostrel
