#pragma once
// The server's version and the range of wire protocols it admits.
namespace ostrel {

// The release, e.g. "0.97.1-beta": CMake's project version and suffix
// (CMakeLists.txt), the one place it is set. The same text is printed by
// --version, logged at start-up, exposed in the metrics and sent to clients.
extern const char* const kServerVersion;
inline constexpr int kProtocolVersion = 6;
inline constexpr int kMinProtocolVersion = 5;

}  // namespace ostrel
