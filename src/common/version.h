#pragma once
// The server's version and the range of wire protocols it admits.
namespace ostrel {

inline constexpr const char* kServerVersion = "0.97.1-beta";
inline constexpr int kProtocolVersion = 6;
inline constexpr int kMinProtocolVersion = 5;

}  // namespace ostrel
