// ostrel-save-trigger: makes the server save its state again and again.
//
// Joins a room as one client and then sends a SHARE_TOKEN_REQUEST every
// --interval milliseconds for --duration seconds. Each issued token makes the
// server save its whole state in the background (requests that come while a
// save runs are folded into one more save), so the server saves back to back
// when the interval is shorter than a save. Used to measure the audio relay
// while saves run (bench/persist-bench.sh).
//
//   ostrel-save-trigger --server HOST:PORT [--interval 200] [--duration 12] [--room save-trigger]
//
// Every packet the server sends is read and discarded; reliable ones are acknowledged.
#include <getopt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "client/test_client.h"

int main(int argc, char** argv) {
    std::string server = "127.0.0.1:7777";
    int intervalMs = 200;
    double duration = 12;
    std::string room = "save-trigger";
    static const option longOpts[] = {{"server", required_argument, nullptr, 's'},
                                      {"interval", required_argument, nullptr, 'i'},
                                      {"duration", required_argument, nullptr, 'd'},
                                      {"room", required_argument, nullptr, 'r'},
                                      {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", longOpts, nullptr)) != -1) {
        switch (c) {
            case 's': server = optarg; break;
            case 'i': intervalMs = std::atoi(optarg); break;
            case 'd': duration = std::atof(optarg); break;
            case 'r': room = optarg; break;
            default:
                std::fprintf(
                    stderr,
                    "usage: ostrel-save-trigger --server HOST:PORT [--interval MS] [--duration S] [--room NAME]\n");
                return 2;
        }
    }
    const auto colon = server.rfind(':');
    if (colon == std::string::npos || intervalMs < 1) {
        std::fprintf(stderr, "ostrel-save-trigger: --server HOST:PORT and a positive --interval\n");
        return 2;
    }
    ostrel::client::TestClient::Options o;
    o.autoAck = true;
    ostrel::client::TestClient client(server.substr(0, colon),
                                      static_cast<uint16_t>(std::atoi(server.c_str() + colon + 1)), o);
    if (!client.connectAndJoin("save-trigger", room)) {
        std::fprintf(stderr, "ostrel-save-trigger: join failed: %s\n", client.lastError().c_str());
        return 1;
    }
    namespace ptype = ostrel::client::ptype;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(duration);
    int sent = 0;
    while (std::chrono::steady_clock::now() < end) {
        client.sendEncrypted(ptype::ShareTokenRequest, {{"transactionId", "save-" + std::to_string(sent++)}});
        client.drain(std::chrono::milliseconds(intervalMs));
    }
    std::printf("{\"requests\":%d}\n", sent);
    return 0;
}
