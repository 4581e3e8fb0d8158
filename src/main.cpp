// Process entry of ostrel-server: the password-hash mode or the server.
#include <cstring>

#include "app/hash_mode.h"
#include "app/startup.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--hashpass") == 0) return ostrel::runHashMode(argc, argv);
    return ostrel::runServerProcess(argc, argv);
}
