#pragma once
// The identity vault and the storage key.
//
// The storage key is never stored: every start derives it again from three
// inputs, so that a copy of the database alone opens nothing:
//   - the vault: "vault.bin" in the data directory, 4096 random bytes made on
//     the first start (mode 0600), used whole and unchanged whatever its length
//     up to kMaxVaultSize; it must be a regular file (not a symbolic link);
//   - the application pepper: 42 letters and digits fixed when the server is
//     built (the CMake option OSTREL_STORAGE_PEPPER);
//   - the operator's secret: the environment variable OSTREL_MASTER_KEY, empty
//     when unset.
// key = Argon2id(password = vault, salt = SHA-256(pepper followed by the
// secret), 1 pass, 64 MiB, 4 lanes, 32 bytes). Changing any input changes the
// key, and the database written under the old one is then discarded.
#include <filesystem>
#include <span>
#include <string_view>

#include "common/result.h"
#include "logging/logger.h"
#include "persist/record.h"

namespace ostrel::persist {

inline constexpr size_t kVaultSize = 4096;
// The largest vault read. A vault of another length than kVaultSize that an
// operator placed is used as it is, but the bound keeps a wrong file (a log,
// a disk image) from being read whole into memory at every start.
inline constexpr size_t kMaxVaultSize = 1024 * 1024;
inline constexpr const char* kVaultFileName = "vault.bin";

// The build's pepper and the check text sealed into every save (CMake options
// OSTREL_STORAGE_PEPPER and OSTREL_STORAGE_CHECK_TEXT, 42 letters and digits each).
std::string_view storagePepper();
std::string_view storageCheckText();

// The key of a vault's bytes under the pepper and the operator's secret.
Result<StorageKey> deriveStorageKey(std::span<const uint8_t> vault, std::string_view pepper,
                                    std::string_view masterKey);

// Writes 4096 fresh random bytes to path with mode 0600, replacing any file
// there in one step (written beside it, synced, then renamed), so a crash never
// leaves a cut vault.
Status generateVault(const std::filesystem::path& path);

// The storage key at start-up: creates the vault when nothing is at its path
// (INFO "Generating new Identity Vault..."), reads it and derives the key (INFO
// "Deriving master key using Argon2id..."). Anything at the path that is not a
// regular file (a directory, a FIFO, a symbolic link, even a dangling one or
// one to a regular file) or a file above kMaxVaultSize bytes is an error: the
// start must not hang on a FIFO, read a device without end, or write a new
// vault through a link.
Result<StorageKey> deriveEncryptionKey(const std::filesystem::path& vaultPath, std::string_view masterKey,
                                       Logger& log);

// Replaces the vault with a new one and derives the key from it (WARN
// "Regenerating Identity Vault due to critical error or request."). On an
// error the old vault may be gone but the caller keeps its old key.
Result<StorageKey> regenerateVaultAndKey(const std::filesystem::path& vaultPath, std::string_view masterKey,
                                         Logger& log);

}  // namespace ostrel::persist
