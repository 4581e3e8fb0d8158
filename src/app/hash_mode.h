#pragma once
// The one-shot mode "ostrel-server --hashpass <password>": prints a bcrypt hash
// for the password_hash setting. Reads no configuration and logs nothing.

namespace ostrel {

// argv[1] is "--hashpass"; the password is argv[2]. Returns the exit status:
// 0 after printing the hash, 1 without a password or when hashing fails.
int runHashMode(int argc, char** argv);

}  // namespace ostrel
