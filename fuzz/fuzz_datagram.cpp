// Whole datagrams as they arrive on the socket, from a few source addresses,
// through the server's dispatcher: clear packet types, envelopes under known
// and unknown UIDs, handshake openings.
#include <cstdint>

#include "fuzz_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto* world = new ostrel::fuzzing::World();
    // The last byte, when there is one, picks the source address.
    const ostrel::UdpAddr from{0x7f000002u + (size > 0 ? data[size - 1] % 4u : 0u), 5000};
    world->server->dispatcher().onDatagram(data, size, from);
    return 0;
}
