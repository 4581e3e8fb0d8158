#pragma once
// The timer every waiting task uses: it runs on the server's monotonic clock,
// so tests that move that clock forward also move these timers.
#include <asio.hpp>

#include "common/clock.h"

namespace ostrel {

using MonoTimer = asio::basic_waitable_timer<MonoClock, MonoWaitTraits>;

}  // namespace ostrel
