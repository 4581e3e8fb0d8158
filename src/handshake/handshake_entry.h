#pragma once
// A connection attempt between CONNECTION_REQUEST and the acknowledged
// JOIN_ACCEPTED. Guarded by the server's handshakeListMutex, except the session
// state, whose counter is atomic and whose replay window has its own lock.
#include <cstdint>
#include <string>

#include "common/udp_addr.h"
#include "server/clock.h"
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
    bool EncryptionEnabled = true;
    std::string PublicKey;
    // UID of the room the join check found under RoomName (its password or
    // token was verified, or it was open); empty when no such room existed.
    // Admission checks the credential again when it lands in another room.
    std::string CheckedRoomUID;
    wire::SessionKeyState Session;
};

}  // namespace ostrel
