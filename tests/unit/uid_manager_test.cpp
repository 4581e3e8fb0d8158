#include <gtest/gtest.h>

#include "server/uid_manager.h"

using ostrel::UIDManager;

TEST(UIDManager, HandsOutRisingUidsAndDoesNotReuseAtOnce) {
    UIDManager m;
    EXPECT_EQ(*m.Get(), 1);
    EXPECT_EQ(*m.Get(), 2);
    m.Release(1);
    EXPECT_EQ(*m.Get(), 3);
    m.Release(42);  // not in use: nothing changes
    EXPECT_EQ(m.UsedCount(), 2u);
}

TEST(UIDManager, WrapsToOneSkippingUsedAndNeverZero) {
    UIDManager m;
    m.MarkUsed(2);
    m.SetLastAssignedForTest(65534);
    EXPECT_EQ(*m.Get(), 65535);
    EXPECT_EQ(*m.Get(), 1);  // wraps past 0
    EXPECT_EQ(*m.Get(), 3);  // 2 is still in use
}

TEST(UIDManager, FullAllocatorFails) {
    UIDManager m;
    for (int i = 0; i < 65535; ++i) ASSERT_TRUE(m.Get().ok()) << i;
    auto r = m.Get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "server is full, no UIDs available");
    m.Release(500);
    EXPECT_EQ(*m.Get(), 500);
}
