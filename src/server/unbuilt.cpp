// Operations whose features are not built yet. Each one does nothing and
// claims nothing: the state database arrives with persistence, which fills
// these call sites (token issued, permanent token, room deleted, tokens
// cleaned, shutdown).
#include "server/server.h"

namespace ostrel {

// Nothing is saved until persistence exists.
void Server::saveState() {}

void Server::saveStateAsync() {}

}  // namespace ostrel
