/*
 * Hashes passwords with bcrypt and checks them against stored hashes through libxcrypt. Both
 * directions refuse passwords over 72 bytes or with a NUL byte, because bcrypt would ignore the
 * rest and different passwords would match. Both give the library a terminated copy of the
 * password, and wipe that copy and the work area afterwards.
 */
#include "crypto/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace ostrel {

namespace {

// crypt_data is about 32 KiB: keep it off the stack, and wipe it after use
// since it holds intermediate state derived from the password.
struct CryptData {
    std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();  // zeroed, as crypt_rn expects
    // The body runs before the member is destroyed, so the memory is still owned while it is
    // wiped.
    ~CryptData() { OPENSSL_cleanse(data.get(), sizeof(crypt_data)); }
};

bool isBcryptHash(std::string_view hash) {
    return hash.size() > 4 && hash[0] == '$' && hash[1] == '2' &&
           (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y') && hash[3] == '$';
}

bool hashablePassword(std::string_view password) {
    return password.size() <= kBcryptMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

}  // namespace

Result<std::string> bcryptHash(std::string_view password, int cost) {
    if (password.size() > kBcryptMaxPasswordBytes) return makeError("password length exceeds 72 bytes");
    if (password.find('\0') != std::string_view::npos) return makeError("password contains a NUL byte");
    // The cast below would turn -1 into a huge count.
    if (cost < 0) return makeError("invalid bcrypt cost " + std::to_string(cost));

    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    errno = 0;
    // With a null random source, libxcrypt gets the salt bytes from the operating system itself.
    if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting)) {
        return makeError(std::string("cannot make bcrypt salt: ") + std::strerror(errno));
    }
    std::string phrase(password);  // NUL-terminated copy
    CryptData cd;
    errno = 0;
    const char* out = crypt_rn(phrase.c_str(), setting, cd.data.get(), sizeof(crypt_data));
    OPENSSL_cleanse(phrase.data(), phrase.size());
    if (!out || out[0] == '*') return makeError(std::string("bcrypt hashing failed: ") + std::strerror(errno));
    return std::string(out);
}

bool bcryptVerify(std::string_view password, std::string_view hash) {
    if (!isBcryptHash(hash) || !hashablePassword(password)) return false;
    if (hash.find('\0') != std::string_view::npos) return false;
    std::string phrase(password);
    std::string setting(hash);
    CryptData cd;
    // The stored hash serves as the setting: its start holds the variant, cost and salt, so the
    // right password reproduces the whole text.
    const char* out = crypt_rn(phrase.c_str(), setting.c_str(), cd.data.get(), sizeof(crypt_data));
    OPENSSL_cleanse(phrase.data(), phrase.size());
    if (!out || out[0] == '*') return false;
    const size_t n = std::strlen(out);
    // Equal lengths are required first, so the comparison stays inside both strings.
    return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
}

}  // namespace ostrel
