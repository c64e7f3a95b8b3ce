// A deliverable keeps its domain's in-flight count up for exactly as long as it lives,
// through copies, moves and assignments.
#include <gtest/gtest.h>
#include <utility>
#include "email/message/deliverable.h"

TEST(Deliverable, EveryLiveCopyCountsOnce) {
    Email::InFlight a, b;
    {
        Email::Deliverable first(nullptr, &a);
        Email::Deliverable copy(first);
        EXPECT_EQ(a.inflight(), 2u);
        Email::Deliverable moved(std::move(copy));
        EXPECT_EQ(a.inflight(), 2u);
        EXPECT_EQ(copy.domain(), nullptr);
        Email::Deliverable other(nullptr, &b);
        other = first;  // b released, a raised
        EXPECT_EQ(a.inflight(), 3u);
        EXPECT_EQ(b.inflight(), 0u);
        other = other;
        EXPECT_EQ(a.inflight(), 3u);
        other = std::move(moved);
        EXPECT_EQ(a.inflight(), 2u);
        Email::Deliverable empty;
        first = empty;
        EXPECT_EQ(a.inflight(), 1u);
        EXPECT_TRUE(first.empty());
    }
    EXPECT_EQ(a.inflight(), 0u);
    EXPECT_EQ(b.inflight(), 0u);
}
