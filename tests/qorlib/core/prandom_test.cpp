// The lock-free sequence gives the C library's rand() numbers: after the same seed, from the
// initial state, across reseeding, for seeds at the edges of their type.
#include "prandom.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(RandomSequence, EqualsTheCLibrarysRand) {
    for (unsigned seed : {0u, 1u, 2u, 7u, 12345u, 2147483647u, 2147483648u, 4294967295u}) {
        Psrand(seed);
        std::srand(seed);
        int mismatches = 0;
        for (int i = 0; i < 2000000; i++)
            mismatches += Prand() != std::rand();
        EXPECT_EQ(mismatches, 0) << "seed " << seed;
    }
    // A fresh sequence is in the state of seed 1, as rand() before any srand.
    PRandom fresh;
    std::srand(1);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(fresh.Next(), std::rand()) << "draw " << i;
}

// After the hand-over, rand() goes on with the numbers Prand would have given, wherever the
// sequence stands in its turn of 31 words; Prand itself is not moved.
TEST(RandomSequence, HandedToTheCLibraryGoesOnFromWhereItStands) {
    for (int drawn : {0, 1, 3, 30, 31, 1000, 123457}) {
        Psrand(4242);
        for (int i = 0; i < drawn; i++)
            Prand();
        PRandom expected = PrandomSequence, unmoved = PrandomSequence;
        PhandSequenceToCLibrary();
        for (int i = 0; i < 100000; i++)
            ASSERT_EQ(std::rand(), expected.Next()) << drawn << " drawn before, draw " << i;
        EXPECT_EQ(Prand(), unmoved.Next());
    }
    // srand still reseeds the C library's own generator.
    std::srand(9);
    Psrand(9);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(std::rand(), Prand());
}

} // namespace
