/*
 * Moves the password and hash into the closure, so the job owns both strings while it runs.
 */
#include "handshake/password_check.h"

#include <utility>

#include "crypto/password.h"

namespace ostrel::handshake {

asio::awaitable<bool> bcryptVerifyOffIo(Runtime& runtime, std::string password, std::string hash) {
    return runtime.runBlocking(
        [pw = std::move(password), h = std::move(hash)]() { return bcryptVerify(pw, h); });
}

}  // namespace ostrel::handshake
