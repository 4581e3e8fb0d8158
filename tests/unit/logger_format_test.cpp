/*
 * Pins the text that log values take, with durations going through formatDuration and scalars and
 * an address through makeAttrs, which pairs keys with values.
 */
#include <gtest/gtest.h>

#include "logging/logger.h"

using namespace std::chrono_literals;

TEST(LogValues, DurationsRenderWithUnitLetters) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    // Units below the largest are kept even when zero, so 3600 s gives 1h0m0s. 3723500 ms is 3600
    // + 120 + 3.5 s, hence 1h2m3.5s.
    const Case cases[] = {
        {0ns, "0s"}, {250ms, "250ms"},  {1500ms, "1.5s"}, {90s, "1m30s"}, {3600s, "1h0m0s"},
        {5s, "5s"},  {1500us, "1.5ms"}, {42ns, "42ns"},   {-2s, "-2s"},   {3723500ms, "1h2m3.5s"},
    };
    for (const auto& c : cases) EXPECT_EQ(ostrel::formatDuration(c.d), c.text) << c.text;
}

TEST(LogValues, ScalarsRenderPlain) {
    auto attrs = ostrel::makeAttrs("reason", "Kicked by admin", "ok", true, "n", -7, "u", uint16_t{65535}, "f", 0.1,
                                   "addr", ostrel::UdpAddr{0x7f000001, 4000});
    ASSERT_EQ(attrs.size(), 6u);
    EXPECT_EQ(attrs[0].value, "Kicked by admin");
    EXPECT_EQ(attrs[1].value, "true");
    EXPECT_EQ(attrs[2].value, "-7");
    EXPECT_EQ(attrs[3].value, "65535");
    EXPECT_EQ(attrs[4].value, "0.1");
    EXPECT_EQ(attrs[5].value, "127.0.0.1:4000");
}
