// Handlers and operations whose features are not built yet. Each one only
// drops its input: nothing here pretends to do the work. A feature's
// implementation removes its entries from this file.
#include "rooms/room.h"
#include "server/server.h"

namespace ostrel {


// Tokens, departures, kicks, roles.
void Server::handleShareTokenRequest(const std::shared_ptr<Client>&, const uint8_t*, size_t) {}

void Server::cleanupExpiredTokens() {}

asio::awaitable<void> Server::handleClientDisconnect(uint16_t, std::string) { co_return; }

void Server::KickClient(uint16_t, const std::string&) {}

void Server::handleRoomManagement(const std::shared_ptr<Client>&, const uint8_t*, size_t) {}

asio::awaitable<void> Server::updateUserRole(std::shared_ptr<Room>, uint16_t, int) { co_return; }

void Server::checkClientTimeouts() {}

void Server::checkEmptyRooms() {}

// Phone-call notices.
void Server::broadcastPhoneCallNotificationReliably(const std::shared_ptr<Client>&, const std::string&) {}

void Server::broadcastPhoneCallEndNotificationReliably(const std::shared_ptr<Client>&, const std::string&) {}

// Sender-key inboxes.
void Server::handleSendEncryptedSenderKey(const uint8_t*, size_t, const UdpAddr&) {}

void Server::handleInboxHashVerification(const uint8_t*, size_t, const UdpAddr&) {}

void Server::handleInboxFullSyncRequest(const uint8_t*, size_t, const UdpAddr&) {}

asio::awaitable<void> Server::startFullInboxSync(std::shared_ptr<Client>) { co_return; }

void Server::purgeInboxesOnDeparture(const std::shared_ptr<Room>&, const std::shared_ptr<Client>&) {}

// State database: nothing is saved until persistence exists.
void Server::saveState() {}

void Server::saveStateAsync() {}

}  // namespace ostrel
