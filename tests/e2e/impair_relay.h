#pragma once
// The impairment relay (tools/ostrel-impair) as a child process of a test:
// clients send to its port instead of the server's, and the test changes
// what the link does and reads what it did through the relay's control
// socket.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/wire_client.h"

namespace ostrel::e2e {

// Starts args[0] with args, its standard output on a pipe whose read end is
// returned in outFd and, when stderrFile is not empty, its standard error
// into that file. Returns the child's pid; throws when it cannot start.
pid_t spawnWithStdoutPipe(std::vector<std::string> args, int& outFd, const std::string& stderrFile = "");

class ImpairRelay {
public:
    // Starts the relay in front of 127.0.0.1:serverPort with the given seed and
    // SPEC for both directions ("clean" for none), and any further options;
    // throws when it does not report its ports within 10 s.
    ImpairRelay(uint16_t serverPort, uint64_t seed, const std::string& bothSpec,
                const std::vector<std::string>& moreArgs = {});
    ~ImpairRelay();  // SIGTERM, then reaped
    ImpairRelay(const ImpairRelay&) = delete;
    ImpairRelay& operator=(const ImpairRelay&) = delete;

    uint16_t port() const { return port_; }  // where clients send
    uint64_t seed() const { return seed_; }

    // One control command; the relay's one-line answer, or nullopt when none
    // came within 2 s.
    std::optional<std::string> command(const std::string& text);
    // "set DIR SPEC" answered "OK".
    bool set(const std::string& direction, const std::string& spec);
    // The counts ("stats"); an empty object when the relay did not answer.
    nlohmann::json stats();

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    uint16_t controlPort_ = 0;
    uint64_t seed_ = 0;
    client::UdpSocket control_;
};

}  // namespace ostrel::e2e
