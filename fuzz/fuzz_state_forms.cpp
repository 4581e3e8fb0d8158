// The stored forms read back from the state database: the room and client
// JSON texts, the RFC 3339 times and the stored addresses. The first byte
// picks the form, the rest is its text. Whatever reads must write, read again
// and write to the same text (a stable round trip), so a restart never
// changes what a second restart restores.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "persist/state_forms.h"

namespace {

using namespace ostrel::persist;

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
    std::fprintf(stderr, "%s:\n%s\n%s\n", what, a.c_str(), b.c_str());
    std::abort();
}

template <class Parse, class Write>
void roundTrip(std::string_view text, Parse parse, Write write) {
    auto first = parse(text);
    if (!first) return;
    const std::string once = write(first.value());
    auto second = parse(once);
    if (!second) fail("re-reading failed", once, second.error().text);
    const std::string twice = write(second.value());
    if (once != twice) fail("unstable round trip", once, twice);
}

void times(std::string_view text) {
    auto t = parseRfc3339(text);
    if (!t) return;
    const std::string written = formatRfc3339Nano(*t);
    auto again = parseRfc3339(written);
    if (!again || *again != *t) fail("time does not read back", std::string(text), written);
    (void)storedStateTooOld(text, std::chrono::system_clock::now(), 15);
}

void addresses(std::string_view text) {
    auto a = parseStoredAddress(text);
    if (!a) return;
    const std::string written = formatStoredAddress(*a);
    auto again = parseStoredAddress(written);
    if (!again || !(*again == *a)) fail("address does not read back", std::string(text), written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: roundTrip(text, parseRoomJson, roomJson); break;
        case 1: roundTrip(text, parseClientJson, clientJson); break;
        case 2: times(text); break;
        default: addresses(text); break;
    }
    return 0;
}
