#include "crypto/base64.h"

#include <sodium.h>

#include <array>

namespace ostrel::crypto {
namespace {

std::string encodeWith(std::span<const uint8_t> bytes, int variant) {
    const size_t cap = sodium_base64_ENCODED_LEN(bytes.size(), variant);  // includes the NUL
    std::string out(cap, '\0');
    sodium_bin2base64(out.data(), cap, bytes.data(), bytes.size(), variant);
    out.resize(cap - 1);
    return out;
}

// Value of a standard-alphabet character, or -1.
constexpr std::array<int8_t, 256> makeDecodeTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kDecode = makeDecodeTable();

}  // namespace

std::string base64Encode(std::span<const uint8_t> bytes) {
    return encodeWith(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::string base64Encode(std::string_view bytes) {
    return base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string base64UrlEncodeUnpadded(std::span<const uint8_t> bytes) {
    return encodeWith(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
    // libsodium's decoder takes some bytes above 0x7f for alphabet
    // characters; anything outside the alphabet and '=' is refused here first.
    for (char c : text) {
        if (c != '=' && kDecode[static_cast<uint8_t>(c)] < 0) return std::nullopt;
    }
    std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

std::vector<uint8_t> base64DecodeLenient(std::string_view text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    base64DecodeLenientAppend(text, out);
    return out;
}

void base64DecodeLenientAppend(std::string_view text, std::vector<uint8_t>& out) {
    uint32_t acc = 0;  // bits of the current group
    int have = 0;      // characters in the current group
    size_t i = 0;
    for (; i < text.size(); ++i) {
        const int v = kDecode[static_cast<uint8_t>(text[i])];  // NOLINT(bugprone-signed-char-misuse): -1 or 0..63
        if (v < 0) break;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        if (++have == 4) {
            out.push_back(static_cast<uint8_t>(acc >> 16));
            out.push_back(static_cast<uint8_t>(acc >> 8));
            out.push_back(static_cast<uint8_t>(acc));
            acc = 0;
            have = 0;
        }
    }
    // A final group of two characters and "==" gives one byte, three characters and "=" two.
    // Anything else after the last complete group (no padding, wrong padding, another
    // character) ends the input and gives nothing more.
    const std::string_view rest = text.substr(i);
    if (have == 2 && rest.substr(0, 2) == "==") {
        out.push_back(static_cast<uint8_t>(acc >> 4));
    } else if (have == 3 && !rest.empty() && rest[0] == '=') {
        out.push_back(static_cast<uint8_t>(acc >> 10));
        out.push_back(static_cast<uint8_t>(acc >> 2));
    }
}

}  // namespace ostrel::crypto
