#pragma once
// The stored forms of the state database, free of the database and the
// services: RFC 3339 times, the age rule, client addresses, and the JSON
// texts of a room and of a client that are sealed into the rows.
//
// Room (keys in this order):
//   n name, c creation time, p password hash ("" for an open room), e encrypted,
//   t tokens {hash: {Token, Expiry, IsPermanent}} (a permanent token's Expiry is
//     the zero time "0001-01-01T00:00:00Z"),
//   i inboxes {"<owner uid>": {version, hash, keys: [{fromUid, encryptedKey}]}},
//   l member list [{uid, username, publicKey (left out when empty), role}], null when empty.
// Client (keys in this order):
//   u user name, a address "ip:port", r role, e encrypted, k session key
//   (standard Base64, null without a key), o outbound sequence, i last inbound
//   sequence, m inbound mask, p the public key the client joined with (left
//   out when empty; rows written before it was stored have none).
// Reading takes null for an empty list or map; a missing key leaves the field
// at its zero value; a value of the wrong JSON type or out of its field's range
// is an error.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/udp_addr.h"
#include "inbox/inbox_store.h"
#include "rooms/room.h"
#include "wire/packets.h"

namespace ostrel::persist {

using SysTime = std::chrono::system_clock::time_point;

// ---- times ----------------------------------------------------------------------

// The zero time as written: 1 January of year 1, 00:00:00 UTC. It stands for
// SysTime{} (a permanent token's expiry).
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// RFC 3339 in the process's local zone ("Z" when its offset is zero): with
// whole seconds, or with the fraction the time has (up to nine digits,
// trailing zeros dropped). SysTime{} is written as kZeroTimeText.
std::string formatRfc3339(SysTime t);
std::string formatRfc3339Nano(SysTime t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; the zero time reads
// as SysTime{}. nullopt for any other text or a time the clock cannot hold.
std::optional<SysTime> parseRfc3339(std::string_view s);

// ---- the age rule ----------------------------------------------------------------

// max_state_age in minutes; a value below 1 means 15 minutes.
std::chrono::minutes maxStateAge(int64_t configuredMinutes);

// Stored state is discarded when strictly more than the maximum age has passed
// since its save time; a save time that does not read counts as infinitely old,
// and so does one more than kSaveTimeSkew ahead of now (a clock set back, or a
// forged time, must not keep a state from ever ageing out).
inline constexpr std::chrono::seconds kSaveTimeSkew{60};
bool storedStateTooOld(std::string_view lastSave, SysTime now, int64_t configuredMinutes);

// ---- addresses ---------------------------------------------------------------------

std::string formatStoredAddress(const UdpAddr& addr);
// An IPv4 address and a port from 1 to 65535 ("192.0.2.7:4000"); nullopt for
// anything else, an IPv6 address included (the server listens on IPv4 only).
std::optional<UdpAddr> parseStoredAddress(std::string_view text);

// ---- rows ------------------------------------------------------------------------------

struct StoredRoom {
    std::string Name;
    SysTime CreationTime{};
    std::string PasswordHash;
    bool IsEncrypted = false;
    std::map<std::string, RoomToken> Tokens;  // by token hash; IssuerUID is not stored
    std::vector<InboxContent> Inboxes;
    std::vector<wire::UserInListInfo> List;
    friend bool operator==(const StoredRoom&, const StoredRoom&) = default;
};

struct StoredClient {
    std::string Username;
    std::string Address;
    int Role = 0;
    bool EncryptionEnabled = false;
    std::vector<uint8_t> SessionKey;
    uint64_t OutboundSeq = 0;
    uint64_t LastInboundSeq = 0;
    uint64_t InboundMask = 0;
    std::string PublicKey;
    friend bool operator==(const StoredClient&, const StoredClient&) = default;
};

// ---- restored counters -------------------------------------------------------------

// A restored session's outbound counter jumps forward past the stored one by
//   2^40 + t * 2^23 + (a fresh random number below 2^43),
// t being the microseconds since the save (0 for a save time ahead of now,
// at most 2^34, about 4.8 hours). The floor lies above anything one session
// can send between a save and a restore. The time part orders the restores
// of one save (a backup put back twice): one made more than about a second
// after another starts above everything the earlier run can have sent (2^23
// numbers a microsecond is beyond any sending rate), so the peer's receive
// window, which takes any higher number, keeps accepting. The random part
// keeps restores apart when the clock went back or both lie beyond the cap.
// A stored counter above 2^63 is not continued (nullopt): the session ends
// and the client makes a new one, so no counter ever wraps (a jump is below
// 2^58).
inline constexpr uint64_t kRestoreJumpFloor = uint64_t{1} << 40;
inline constexpr int kRestoreJumpTimeShift = 23;
inline constexpr int64_t kRestoreJumpTimeCapUs = int64_t{1} << 34;
inline constexpr int kRestoreJumpRandomBits = 43;
inline constexpr uint64_t kMaxRestorableSeq = uint64_t{1} << 63;
std::optional<uint64_t> restoredOutboundSeq(uint64_t stored, int64_t microsSinceSave, uint64_t random);

std::string roomJson(const StoredRoom& room);
Result<StoredRoom> parseRoomJson(std::string_view text);

std::string clientJson(const StoredClient& client);
Result<StoredClient> parseClientJson(std::string_view text);

}  // namespace ostrel::persist
