/*
 * Computes what a Room derives from its member list: the UID order, the hash, the relay's snapshot
 * and the empty-room timer. The functions keep no state of their own; Room::installLocked hashes a
 * new list first, then updates the timer and builds the snapshot from the sorted result.
 */
#include "rooms/member_list.h"

#include <algorithm>

#include "crypto/digest.h"

namespace ostrel {

void sortListByUid(MemberList& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const wire::UserInListInfo& a, const wire::UserInListInfo& b) { return a.uid < b.uid; });
}

std::string calculateListHash(MemberList& list) {
    sortListByUid(list);
    std::string input;
    for (const auto& u : list) {
        // Fields are joined without separators: UID 12, name "ann" and role 1 add "12ann1".
        // Changing the fields or their order changes the hash, and clients would no longer match.
        input += std::to_string(u.uid);
        input += u.username;
        input += std::to_string(u.role);
    }
    return crypto::md5Hex(input);
}

std::shared_ptr<MemberSnapshot> memberSnapshotOf(const MemberList& list, const ClientLookup& lookup) {
    auto snapshot = std::make_shared<MemberSnapshot>();
    snapshot->members.reserve(list.size());
    for (const auto& entry : list) {
        // Entries without a registered client are skipped, so the snapshot can be shorter than the
        // list.
        if (auto c = lookup(entry.uid)) snapshot->members.push_back(std::move(c));
    }
    return snapshot;
}

EmptyTimerOutcome updateEmptyRoomTimer(bool listEmpty, MonoTime& emptySince, std::chrono::nanoseconds& deleteTimeout,
                                       MonoTime now) {
    EmptyTimerOutcome out;
    // A default MonoTime stands for "no timer".
    const bool timerRunning = emptySince != MonoTime{};
    // A room that stays empty matches neither branch, so its original start time is kept and the
    // timeout is not prolonged.
    if (listEmpty && !timerRunning) {
        emptySince = now;
        deleteTimeout = kStandardDeleteTimeout;
        out.change = EmptyTimerChange::Started;
    } else if (!listEmpty && timerRunning) {
        emptySince = MonoTime{};
        if (deleteTimeout != kStandardDeleteTimeout) {
            deleteTimeout = kStandardDeleteTimeout;
            out.timeoutRestored = true;
        }
        out.change = EmptyTimerChange::Cleared;
    }
    return out;
}

std::chrono::nanoseconds effectiveDeleteTimeout(std::chrono::nanoseconds deleteTimeout) {
    return deleteTimeout > std::chrono::nanoseconds::zero() ? deleteTimeout
                                                            : std::chrono::nanoseconds(kStandardDeleteTimeout);
}

}  // namespace ostrel
