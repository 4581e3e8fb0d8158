/*
 * Hashes the password given as an argument and prints the result, or the reason for failing, on
 * standard output.
 */
#include "app/hash_mode.h"

#include <cstdio>
#include <string>

#include "crypto/password.h"

namespace ostrel {

int runHashMode(int argc, char** argv) {
    // The program name and the option count too, so argv[2] exists only from argc 3 on; an empty
    // password still passes this check.
    if (argc < 3) {
        std::fputs("Usage: ./ostrel-server --hashpass <your_password>\n", stdout);
        std::fflush(stdout);
        return 1;
    }
    auto hash = bcryptHash(argv[2], kBcryptDefaultCost);
    if (!hash) {
        std::printf("Error generating hash: %s\n", hash.error().text.c_str());
        std::fflush(stdout);
        return 1;
    }
    std::string out = "\nGenerated bcrypt hash:\n" + hash.value() +
                      "\n\nSet 'password_protected: true' in your config.json\n"
                      "Copy the hash above to 'password_hash' in your config.json\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace ostrel
