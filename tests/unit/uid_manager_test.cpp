#include <gtest/gtest.h>

#include "session/uid_manager.h"

using ostrel::UIDManager;

TEST(UIDManager, HandsOutRisingUidsAndDoesNotReuseAtOnce) {
    UIDManager m;
    EXPECT_EQ(*m.get(), 1);
    EXPECT_EQ(*m.get(), 2);
    m.release(1);
    EXPECT_EQ(*m.get(), 3);
    m.release(42);  // not in use: nothing changes
    EXPECT_EQ(m.usedCount(), 2u);
}

TEST(UIDManager, WrapsToOneSkippingUsedAndNeverZero) {
    UIDManager m;
    m.markUsed(2);
    m.setLastAssignedForTest(65534);
    EXPECT_EQ(*m.get(), 65535);
    EXPECT_EQ(*m.get(), 1);  // wraps past 0
    EXPECT_EQ(*m.get(), 3);  // 2 is still in use
}

TEST(UIDManager, FullAllocatorFails) {
    UIDManager m;
    for (int i = 0; i < 65535; ++i) ASSERT_TRUE(m.get().ok()) << i;
    auto r = m.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "server is full, no UIDs available");
    m.release(500);
    EXPECT_EQ(*m.get(), 500);
}
