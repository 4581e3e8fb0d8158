/*
 * Guards a room's state with three shared mutexes: one for the list with its hash and empty timer,
 * one for the pending set, one for the tokens. Readers share a lock and hand out copies, so
 * callers work on the results without holding anything. New lists come in through updateList,
 * which holds the list lock while installLocked does the work. Methods that need list and pending
 * set together take the list lock first.
 */
#include "rooms/room.h"

#include <algorithm>

namespace ostrel {

// ---- the member list ----------------------------------------------------------------

std::pair<MemberList, std::string> Room::listAndHash() const {
    // List and hash are copied under one lock and so belong together; separate calls could pair a
    // list with the hash of its successor.
    std::shared_lock lock(listMutex_);
    return {list_, listHash_};
}

std::string Room::listHash() const {
    std::shared_lock lock(listMutex_);
    return listHash_;
}

size_t Room::listSize() const {
    std::shared_lock lock(listMutex_);
    return list_.size();
}

bool Room::listHasName(std::string_view username) const {
    std::shared_lock lock(listMutex_);
    return std::any_of(list_.begin(), list_.end(),
                       [username](const wire::UserInListInfo& m) { return m.username == username; });
}

// The caller must hold listMutex_ exclusively. Taking it here again would deadlock, as the mutex
// is not recursive.
ListChange Room::installLocked(std::optional<MemberList> next, const ClientLookup& lookup, MonoTime now,
                               EmptyRule rule) {
    ListChange change;
    if (next) {
        // Hashing comes before the move below, because it also puts the list in the order in which
        // it is stored.
        change.hash = calculateListHash(*next);  // sorts it by UID
        // fetch_add returns the previous value, hence the + 1: version 4 becomes 5, and 5 is
        // reported.
        change.version = listVersion_.fetch_add(1) + 1;
        list_ = std::move(*next);
        listHash_ = change.hash;
        if (rule == EmptyRule::Standard) {
            // Must run after list_ has been replaced, since it judges the emptiness of the new
            // list.
            change.timer = updateEmptyRoomTimer(list_.empty(), empty_.since, empty_.timeout, now);
        } else if (list_.empty() && empty_.since == MonoTime{}) {
            empty_ = EmptyTimer{now, kRestoredEmptyRoomTimeout};
            change.timer.change = EmptyTimerChange::Started;
        }
    } else {
        // The list was kept, so hash, version and timer stay as they are. The snapshot is still
        // published below, because the lookup may give other clients than last time.
        change.hash = listHash_;
        change.version = listVersion_.load();
    }
    change.size = list_.size();
    change.deleteTimeout = empty_.timeout;
    // Publishing under the list lock keeps snapshots in the order of the installed lists; outside
    // it, an older snapshot could overwrite a newer one.
    members->publish(memberSnapshotOf(list_, lookup));
    return change;
}

void Room::restoreContents(MemberList list, TokenMap tokens, MonoTime now) {
    {
        // The inner scope releases the list lock before the tokens lock is taken, so the two parts
        // are not replaced as one step.
        std::unique_lock lock(listMutex_);
        listHash_ = calculateListHash(list);
        list_ = std::move(list);
        // A restored list does not count as a change: the first list installed by updateList
        // afterwards gets version 1.
        listVersion_.store(0);
        empty_ = list_.empty() ? EmptyTimer{now, kRestoredEmptyRoomTimeout} : EmptyTimer{};
    }
    std::unique_lock lock(tokensMutex_);
    tokens_ = std::move(tokens);
}

EmptyTimer Room::emptyTimer() const {
    std::shared_lock lock(listMutex_);
    return empty_;
}

void Room::setEmptyTimer(EmptyTimer t) {
    std::unique_lock lock(listMutex_);
    empty_ = t;
}

std::optional<MonoTime> Room::expiredEmptySince(MonoTime now) const {
    std::shared_lock lock(listMutex_);
    // This test must come first: without a timer, since is the clock's zero point, and the
    // difference below could pass for a long expired timeout.
    if (empty_.since == MonoTime{}) return std::nullopt;
    // The comparison is strict: a room empty since 100 s with a 5 s timeout is not yet expired at
    // 105 s, but is just after.
    if (now - empty_.since > effectiveDeleteTimeout(empty_.timeout)) return empty_.since;
    return std::nullopt;
}

// ---- the pending set ------------------------------------------------------------------

void Room::addPending(std::shared_ptr<Client> c) {
    std::unique_lock lock(pendingMutex_);
    const uint16_t uid = c->UID;
    // An entry already pending under this UID is replaced. The map shares ownership, so the client
    // object lives at least until its entry is erased or replaced.
    pending_[uid] = std::move(c);
}

bool Room::removePending(uint16_t uid) {
    std::unique_lock lock(pendingMutex_);
    // Returns false when the UID was not pending, so calling it twice is harmless.
    return pending_.erase(uid) > 0;
}

bool Room::isPending(uint16_t uid) const {
    std::shared_lock lock(pendingMutex_);
    return pending_.count(uid) > 0;
}

std::vector<std::shared_ptr<Client>> Room::pendingClients() const {
    std::shared_lock lock(pendingMutex_);
    std::vector<std::shared_ptr<Client>> out;
    out.reserve(pending_.size());
    for (const auto& [uid, c] : pending_) out.push_back(c);
    return out;
}

bool Room::vacant() const {
    // Both locks are held together. Read one after the other, the list could be seen empty before
    // a join and the pending set empty after it, and an occupied room would look vacant.
    std::shared_lock listLock(listMutex_);
    std::shared_lock pendingLock(pendingMutex_);
    return list_.empty() && pending_.empty();
}

bool Room::stillEmptySince(MonoTime noted, const std::function<bool(uint16_t)>& admittedHere) const {
    std::shared_lock listLock(listMutex_);
    std::shared_lock pendingLock(pendingMutex_);
    // Comparing the start time catches a room that was filled and emptied again since the scan:
    // noted at 100 s, it now reads perhaps 130 s and is kept.
    if (!list_.empty() || empty_.since != noted) return false;
    // The callback runs with both locks held and must not call back into this room. An empty
    // pending set gives true.
    return std::none_of(pending_.begin(), pending_.end(), [&](const auto& kv) { return admittedHere(kv.first); });
}

// ---- share tokens ------------------------------------------------------------------------

bool Room::tokenAdmits(const std::string& key, std::chrono::system_clock::time_point now) const {
    std::shared_lock lock(tokensMutex_);
    auto it = tokens_.find(key);
    return it != tokens_.end() && tokenStillValid(it->second, now);
}

std::optional<RoomToken> Room::findToken(const std::string& key) const {
    std::shared_lock lock(tokensMutex_);
    auto it = tokens_.find(key);
    if (it == tokens_.end()) return std::nullopt;
    // Returns a copy without checking validity, unlike tokenAdmits.
    return it->second;
}

TokenMap Room::tokens() const {
    std::shared_lock lock(tokensMutex_);
    return tokens_;
}

size_t Room::tokenCount() const {
    std::shared_lock lock(tokensMutex_);
    return tokens_.size();
}

InvitationPlan Room::addInvitation(const std::string& key, const RoomToken& token,
                                   std::chrono::system_clock::time_point now) {
    std::unique_lock lock(tokensMutex_);
    // Expired invitations have to go before the plan is made, since the plan is drawn up from the
    // tokens that remain. They stay removed even if the plan then refuses the new one.
    if (tokens_.size() >= kRoomTokenCap) removeExpiredInvitations(tokens_, now);
    InvitationPlan plan = planInvitation(tokens_, token.IssuerUID, now);
    // The lock is held since before planning, so replaceKey still refers to the token that the
    // plan chose.
    if (plan.action == InvitationPlan::Action::ReplaceOldest) tokens_.erase(plan.replaceKey);
    if (plan.action != InvitationPlan::Action::Refuse) tokens_[key] = token;
    return plan;
}

bool Room::addPermanentToken(const std::string& key, const RoomToken& token,
                             std::chrono::system_clock::time_point now) {
    std::unique_lock lock(tokensMutex_);
    // Check and insertion share one exclusive lock, so two callers cannot both take the last free
    // place.
    if (!roomForOneMoreToken(tokens_, now)) return false;
    tokens_[key] = token;
    return true;
}

void Room::putToken(const std::string& key, const RoomToken& token) {
    std::unique_lock lock(tokensMutex_);
    tokens_[key] = token;
}

size_t Room::eraseTokens(const std::vector<std::string>& keys) {
    std::unique_lock lock(tokensMutex_);
    size_t removed = 0;
    // erase yields 0 or 1 per key, so unknown or repeated keys do not inflate the count.
    for (const auto& key : keys) removed += tokens_.erase(key);
    return removed;
}

std::vector<std::string> Room::expiredInvitationKeys(std::chrono::system_clock::time_point now) const {
    std::shared_lock lock(tokensMutex_);
    std::vector<std::string> keys;
    for (const auto& [key, t] : tokens_) {
        // Permanent tokens are passed over whatever their Expiry says, and an invitation whose
        // Expiry equals now is not yet listed. Nothing is erased here; the keys can be handed to
        // eraseTokens.
        if (!t.IsPermanent && now > t.Expiry) keys.push_back(key);
    }
    return keys;
}

}  // namespace ostrel
