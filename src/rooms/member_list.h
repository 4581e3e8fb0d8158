#pragma once
// The member list of a room as plain data: its order, its hash, the relay's
// view of it and the empty-room timer that follows it. Free of locks and of
// the network; `Room` applies these under its list lock.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "session/client.h"
#include "wire/packets.h"

namespace ostrel {

inline constexpr std::chrono::seconds kStandardDeleteTimeout{5};
// A room restored empty after a restart is kept this long, so that its
// members have time to come back.
inline constexpr std::chrono::seconds kRestoredEmptyRoomTimeout{120};

using MemberList = std::vector<wire::UserInListInfo>;

// Looks a client up in the registry by UID; null when not registered.
using ClientLookup = std::function<std::shared_ptr<Client>(uint16_t)>;

// Stable sort by UID, ascending.
void sortListByUid(MemberList& list);

// Sorts the list in place by UID, then returns the MD5 (32 lowercase hex digits)
// of the concatenation, per entry, of the decimal UID, the user name bytes and
// the decimal role. Public keys are not part of the hash.
std::string calculateListHash(MemberList& list);
inline std::string calculateListHash(MemberList&& list) { return calculateListHash(list); }

// The relay's view of a member list: its entries that are registered clients, in list order.
std::shared_ptr<MemberSnapshot> memberSnapshotOf(const MemberList& list, const ClientLookup& lookup);

enum class EmptyTimerChange { None, Started, Cleared };

struct EmptyTimerOutcome {
    EmptyTimerChange change = EmptyTimerChange::None;
    bool timeoutRestored = false;  // a longer timeout went back to the standard 5 s
};

// Runs the empty-room timer fields after a batch: starts the timer (5 s) when
// the list became empty, clears it (and restores the standard timeout) when a
// member arrived in an empty room; otherwise leaves both fields alone.
EmptyTimerOutcome updateEmptyRoomTimer(bool listEmpty, MonoTime& emptySince, std::chrono::nanoseconds& deleteTimeout,
                                       MonoTime now);

// The room's delete timeout as the empty-room check applies it: a timeout of
// zero or less counts as 5 s.
std::chrono::nanoseconds effectiveDeleteTimeout(std::chrono::nanoseconds deleteTimeout);

}  // namespace ostrel
