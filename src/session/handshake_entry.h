#pragma once
// A connection attempt between CONNECTION_REQUEST and the acknowledged
// JOIN_ACCEPTED. Its fields are changed only through the HandshakeTable, under
// its lock; the session state's counter is atomic and its replay window has
// its own lock.
#include <atomic>
#include <cstdint>
#include <string>

#include "common/clock.h"
#include "common/udp_addr.h"
#include "wire/session_cipher.h"

namespace ostrel {

enum class HandshakeStatus : int { WaitingJoinRequest = 1, WaitingAck = 2 };

struct HandshakeEntry {
    HandshakeStatus Status = HandshakeStatus::WaitingJoinRequest;
    UdpAddr ClientAddr;
    uint16_t UID = 0;
    std::string Username;
    std::string RoomName;
    std::string RoomPassword;  // the room password, or the share token that admitted the client
    MonoTime LastPacketSentTime;
    int Retries = 0;
    std::string CurrentTransactionID;
    std::string HandshakeSessionID;
    std::string PublicKey;
    // UID of the room the join check found under RoomName (its password or
    // token was verified, or it was open); empty when no such room existed.
    // Admission checks the credential again when it lands in another room.
    std::string CheckedRoomUID;
    wire::SessionKeyState Session;
    // A seat of the clients table is reserved for this entry (from its first
    // JOIN_ACCEPTED on); it passes to the client at admission.
    bool HoldsSeat = false;
    // Place in the table's order of entries still waiting for JOIN_REQUEST (0: none).
    uint64_t WaitingOrder = 0;
    // A password comparison for this entry is queued or running.
    std::atomic<bool> CheckInFlight{false};
};

}  // namespace ostrel
