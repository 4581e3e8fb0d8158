#include "handshake/password_check.h"

#include <utility>

#include "crypto/password.h"

namespace ostrel::handshake {

asio::awaitable<bool> bcryptVerifyOffIo(Runtime& runtime, std::string password, std::string hash) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [&runtime](auto handler, std::string pw, std::string h) {
            asio::post(runtime.blockingPool(),
                       [handler = std::move(handler), pw = std::move(pw), h = std::move(h)]() mutable {
                           const bool ok = bcryptVerify(pw, h);
                           auto ex = asio::get_associated_executor(handler);
                           asio::post(ex, [handler = std::move(handler), ok]() mutable { std::move(handler)(ok); });
                       });
        },
        asio::use_awaitable, std::move(password), std::move(hash));
}

}  // namespace ostrel::handshake
