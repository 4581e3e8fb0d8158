#include "common/version.h"

// OSTREL_VERSION is defined for this file alone (CMakeLists.txt), so that a
// new version recompiles it and nothing else.
namespace ostrel {

const char* const kServerVersion = OSTREL_VERSION;

}  // namespace ostrel
