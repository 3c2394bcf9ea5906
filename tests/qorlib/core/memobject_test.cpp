// Reference-counted blocks.
#include "memobject.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

int customFrees;
void countingFree(MemObject* block) {
    customFrees++;
    PdefaultMemFree(block);
}

TEST(MemObject, CountsReferencesAndFreesOnLastRelease) {
    MemObject* block = PNEW_MEMOBJECT(100);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->nrefs, 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(PmemData(block)) % 16, 0u);
    block->freeFunc = countingFree;
    // Zeroed here because the counter is file-wide and would carry over when the test is repeated
    // in one process.
    customFrees = 0;
    EXPECT_EQ(PlinkMemObject(block), block);
    EXPECT_EQ(block->nrefs, 2);
    // Two references are held, so this release only lowers nrefs to 1 and the block may still be
    // read.
    PfreeMemObject(block);
    EXPECT_EQ(customFrees, 0);
    EXPECT_EQ(block->nrefs, 1);
    PfreeMemObject(block);
    // The block is gone now, so only the counter outside it can be checked.
    EXPECT_EQ(customFrees, 1);
    PfreeMemObject(nullptr); // ignored
}

TEST(MemObjectDeathTest, ImpossibleRequestReportsMemory) {
    // Adding a header of more than 8 bytes to this size would wrap round to a tiny request.
    EXPECT_EXIT(PNEW_MEMOBJECT(SIZE_MAX - 8), testing::ExitedWithCode(1),
                "memobject_test.cpp@[0-9]+>memory: malloc failed on [0-9]+ byte request");
}

} // namespace
