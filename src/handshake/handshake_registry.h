#pragma once
// Small helpers over the server's handshake list, shared by join admission and
// handshake completion.
#include <memory>
#include <string>

#include "handshake/handshake_entry.h"
#include "server/server.h"

namespace ostrel::handshake {

// The entry under a session id, or null. The caller holds handshakeListMutex.
inline std::shared_ptr<HandshakeEntry> findEntryLocked(Server& s, const std::string& sessionId) {
    auto it = s.handshakeList.find(sessionId);
    return it == s.handshakeList.end() ? nullptr : it->second;
}

// Removes exactly this entry, if the list still holds it, and releases its UID.
// An entry that someone else removed meanwhile (time-out, acknowledgement) is
// left alone, so its UID is never released twice or taken from the client it
// passed to. The caller holds the write lock of handshakeListMutex.
inline bool removeEntryLocked(Server& s, const std::shared_ptr<HandshakeEntry>& entry) {
    auto it = s.handshakeList.find(entry->HandshakeSessionID);
    if (it == s.handshakeList.end() || it->second != entry) return false;
    s.handshakeList.erase(it);
    s.uidManager.Release(entry->UID);
    return true;
}

// Same, taking the write lock itself.
inline bool removeEntry(Server& s, const std::shared_ptr<HandshakeEntry>& entry) {
    std::unique_lock lock(s.handshakeListMutex);
    return removeEntryLocked(s, entry);
}

}  // namespace ostrel::handshake
