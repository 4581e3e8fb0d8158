#pragma once
// bcrypt comparisons for the handshake, run on the blocking pool so that no io
// thread ever waits tens of milliseconds for one.
#include <string>

#include "server/runtime.h"

namespace ostrel::handshake {

// Compares password with a bcrypt hash on the runtime's blocking pool and
// resumes the awaiting coroutine on its own executor with the result.
asio::awaitable<bool> bcryptVerifyOffIo(Runtime& runtime, std::string password, std::string hash);

}  // namespace ostrel::handshake
