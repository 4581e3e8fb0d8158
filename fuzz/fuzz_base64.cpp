// The Base64 decoders: the strict one and the lenient one of the key
// agreement. What the strict decoder accepts must encode back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)ostrel::crypto::base64DecodeLenient(text);
    auto strict = ostrel::crypto::base64Decode(text);
    if (strict && ostrel::crypto::base64Encode(std::span<const uint8_t>(strict.value())) != text) std::abort();
    return 0;
}
