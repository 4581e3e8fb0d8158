#pragma once
// libsodium initialisation, done once per process before the first use of any
// of its functions (it also picks the fastest implementations for this CPU).
namespace ostrel::crypto {

// Initialises libsodium on the first call; later calls cost one load. Ends the
// process when the library cannot start (no secure random source).
void ensureSodium();

}  // namespace ostrel::crypto
