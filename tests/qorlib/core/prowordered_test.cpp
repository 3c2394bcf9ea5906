// PparallelOrdered: every item taken once, in order, from a slot that still holds it, with rings
// from one slot up; the first failure of make or take stops the rest.
#include "prowordered.h"
#include "prowpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(RowOrdered, ItemsAreTakenInOrderFromTheirOwnSlot) {
    for (int slots : {1, 2, 3, 7, 64}) {
        SCOPED_TRACE(slots);
        const int64_t n = 500;
        std::vector<int64_t> ring((size_t)slots, -1), order;
        std::atomic<int> making{0}, most{0};
        const bool ok = PparallelOrdered(
            n, slots,
            [&](int64_t i, int slot) {
                const int now = ++making;
                for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
                }
                ring[(size_t)slot] = -2; // being made
                // Uneven work, so that later items often finish before earlier ones.
                std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 200));
                ring[(size_t)slot] = i;
                --making;
                return true;
            },
            [&](int64_t i, int slot) {
                EXPECT_EQ(slot, i % slots);
                EXPECT_EQ(ring[(size_t)slot], i);
                order.push_back(i);
                return true;
            });
        EXPECT_TRUE(ok);
        ASSERT_EQ((int64_t)order.size(), n);
        for (int64_t i = 0; i < n; i++)
            EXPECT_EQ(order[(size_t)i], i);
        EXPECT_LE(most.load(), slots); // never more items under way than slots
        if (PthreadCount() > 1 && slots > 1) {
            EXPECT_GT(most.load(), 1); // and some at the same time
        }
    }
}

TEST(RowOrdered, FailuresStopTheRest) {
    for (bool inMake : {true, false}) {
        SCOPED_TRACE(inMake ? "make" : "take");
        std::atomic<int64_t> lastTaken{-1};
        const bool ok = PparallelOrdered(
            1000, 8, [&](int64_t i, int) { return !(inMake && i == 100); },
            [&](int64_t i, int) {
                lastTaken = i;
                return !(!inMake && i == 100);
            });
        EXPECT_FALSE(ok);
        // Nothing after the failure is taken. A failed take comes after every earlier item's;
        // a failed make may come before earlier items are made, which are then not taken either.
        if (inMake)
            EXPECT_LE(lastTaken.load(), 99);
        else
            EXPECT_EQ(lastTaken.load(), 100);
    }
    EXPECT_TRUE(PparallelOrdered(0, 4, [](int64_t, int) { return false; },
                                 [](int64_t, int) { return false; }));
}

} // namespace
