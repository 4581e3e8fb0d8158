#pragma once
// The size limit every datagram shares: the transport sizes its receive and
// send buffers by it, and the wire format derives its plaintext and packet
// limits from it (wire/session_cipher.h).
#include <cstddef>

namespace ostrel {

// No datagram the server reads or writes is longer than this.
constexpr size_t kMaxDatagram = 2048;

}  // namespace ostrel
