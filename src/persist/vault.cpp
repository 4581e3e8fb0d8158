#include "persist/vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sodium.h>

#include "crypto/aes_gcm.h"
#include "crypto/argon2id.h"
#include "crypto/digest.h"
#include "persist/file_errors.h"

#ifndef OSTREL_STORAGE_PEPPER
#error "OSTREL_STORAGE_PEPPER must be defined by the build"
#endif
#ifndef OSTREL_STORAGE_CHECK_TEXT
#error "OSTREL_STORAGE_CHECK_TEXT must be defined by the build"
#endif

namespace ostrel::persist {

namespace {

constexpr crypto::Argon2Cost kKeyCost{.passes = 1, .memoryKiB = 64 * 1024, .lanes = 4};

// Closes the descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Error notRegular(const std::filesystem::path& path, mode_t mode) {
    return makeError("vault " + path.string() + " is not a regular file: it is " + fileKindOf(mode));
}

Error tooLarge(const std::filesystem::path& path) {
    return makeError("vault " + path.string() + " is larger than " + std::to_string(kMaxVaultSize) + " bytes");
}

// Reads the vault: a regular file of at most kMaxVaultSize bytes. The open
// follows no symbolic link and does not wait for a writer (a FIFO), and the
// type is checked on the descriptor, so what is read is what was checked.
Result<std::vector<uint8_t>> readVaultFile(const std::filesystem::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) {
        const int err = errno;
        struct stat st {};
        if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return notRegular(path, st.st_mode);
        return sysError("open", path, err);
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return sysError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return notRegular(path, st.st_mode);
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxVaultSize) return tooLarge(path);

    // One byte more than the bound is asked for, so that a file that grew
    // since the fstat is still refused.
    std::vector<uint8_t> out(kMaxVaultSize + 1);
    size_t have = 0;
    while (have < out.size()) {
        const ssize_t n = ::read(f.fd, out.data() + have, out.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            sodium_memzero(out.data(), have);
            return sysError("read", path, err);
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    if (have > kMaxVaultSize) {
        sodium_memzero(out.data(), out.size());
        return tooLarge(path);
    }
    out.resize(have);
    return out;
}

Status writeAll(int fd, const uint8_t* data, size_t len, const std::filesystem::path& path) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysError("write", path, errno);
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return Status{};
}

}  // namespace

std::string_view storagePepper() { return OSTREL_STORAGE_PEPPER; }
std::string_view storageCheckText() { return OSTREL_STORAGE_CHECK_TEXT; }

Result<StorageKey> deriveStorageKey(std::span<const uint8_t> vault, std::string_view pepper,
                                    std::string_view masterKey) {
    std::string saltInput;
    saltInput.reserve(pepper.size() + masterKey.size());
    saltInput.append(pepper).append(masterKey);
    const auto salt = crypto::sha256(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(saltInput.data()), saltInput.size()));
    sodium_memzero(saltInput.data(), saltInput.size());
    auto key = crypto::argon2id32(vault, salt, kKeyCost);
    if (!key) return key.error();
    return *key;
}

Status generateVault(const std::filesystem::path& path) {
    std::array<uint8_t, kVaultSize> bytes{};
    if (Status st = crypto::secureRandom(bytes); !st) return st;

    std::filesystem::path tmp = path;
    tmp += ".tmp";
    Status written;
    {
        Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        if (f.fd < 0) {
            written = sysError("open", tmp, errno);
        } else if (::fchmod(f.fd, 0600) != 0) {  // an older leftover may have had other bits
            written = sysError("chmod", tmp, errno);
        } else {
            written = writeAll(f.fd, bytes.data(), bytes.size(), tmp);
            if (written && ::fsync(f.fd) != 0) written = sysError("sync", tmp, errno);
        }
    }
    sodium_memzero(bytes.data(), bytes.size());
    if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = sysError("rename", tmp, errno);
    if (!written) {
        ::unlink(tmp.c_str());
        return written;
    }
    // The rename itself reaches the disk with the directory.
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd >= 0) ::fsync(d.fd);
    return Status{};
}

Result<StorageKey> deriveEncryptionKey(const std::filesystem::path& vaultPath, std::string_view masterKey,
                                       Logger& log) {
    // Only nothing at all at the path makes a new vault: a dangling symbolic
    // link is refused below rather than written through.
    struct stat st {};
    if (::lstat(vaultPath.c_str(), &st) != 0) {
        if (errno != ENOENT) return sysError("stat", vaultPath, errno);
        log.info("Generating new Identity Vault...");
        if (Status made = generateVault(vaultPath); !made) return made.error();
    }
    auto vault = readVaultFile(vaultPath);
    if (!vault) return vault.error();
    log.info("Deriving master key using Argon2id...");
    auto key = deriveStorageKey(*vault, storagePepper(), masterKey);
    sodium_memzero(vault->data(), vault->size());
    return key;
}

Result<StorageKey> regenerateVaultAndKey(const std::filesystem::path& vaultPath, std::string_view masterKey,
                                         Logger& log) {
    log.warn("Regenerating Identity Vault due to critical error or request.");
    if (Status st = generateVault(vaultPath); !st) return st.error();
    return deriveEncryptionKey(vaultPath, masterKey, log);
}

}  // namespace ostrel::persist
