// Process entry of ostrel-server.
#include <cstdlib>
#include <string_view>

#include "app/hash_mode.h"
#include "app/startup_config.h"

int main(int argc, char** argv) {
    // Only the first argument is looked at.
    if (argc > 1 && std::string_view(argv[1]) == "--hashpass") return ostrel::runHashMode(argc, argv);

    // Clear the terminal; a missing command changes nothing.
    int cleared = std::system("clear");
    (void)cleared;

    auto cfg = ostrel::loadStartupConfig("config.json", argc > 0 ? argv[0] : "ostrel-server");
    if (!cfg) return 1;
    return 0;
}
