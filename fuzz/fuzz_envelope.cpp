// Inner packets of a registered member: the input is sealed under the
// member's session key (as its client would seal it) and handed to the
// dispatcher, so every inner type reaches its handler with fuzzed bytes.
#include <cstdint>
#include <span>

#include "fuzz_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using ostrel::fuzzing::World;
    static auto* world = new World();
    static auto* session = new ostrel::client::ClientSession(World::keyOf(World::kMember), World::kMember);
    static unsigned count = 0;
    if (size == 0 || size > 1900) return 0;
    // A new rate window every 250 inputs, so that the member's own budget of
    // datagrams never runs out.
    if (++count % 250 == 0) ostrel::TestClock::advance(std::chrono::milliseconds(1100));
    world->ensureMembers();
    ostrel::client::Bytes datagram = session->seal(data[0], std::span<const uint8_t>(data + 1, size - 1));
    world->server->dispatcher().onDatagram(datagram.data(), datagram.size(), World::addrOf(World::kMember));
    return 0;
}
