// Handlers and operations whose features are not built yet. Each one only
// drops its input: nothing here pretends to do the work. A feature's
// implementation removes its entries from this file.
#include "rooms/room.h"
#include "server/server.h"

namespace ostrel {

// Audio relay.
void Server::relayAudio(const std::shared_ptr<Client>&, const uint8_t*, size_t) {}

// State database: nothing is saved until persistence exists.
void Server::saveState() {}

void Server::saveStateAsync() {}

}  // namespace ostrel
