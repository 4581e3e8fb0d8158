/*
 * Initialises libsodium once per process through a function-local static, which concurrent first
 * callers wait for, and aborts the process on failure.
 */
#include "crypto/sodium.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace ostrel::crypto {

void ensureSodium() {
    static const bool ready = [] {
        if (sodium_init() < 0) {
            std::fputs("fatal: libsodium could not be initialised (no secure random source)\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

}  // namespace ostrel::crypto
