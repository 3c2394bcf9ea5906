// Tests of the encoder package registry. A program of its own: it fills the process-wide table.
#include "tonemap.h"
#include "tmprivate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<int> newSpaceCalls;
int released = 0;

// Dummy packages: data is a tag int.
template <int Slot> void* initDummy(TmState* s);
template <int Slot> void newSpaceDummy(TmState* s) {
    newSpaceCalls.push_back(Slot);
}
void releaseDummy(void* data) {
    ++released;
    delete static_cast<int*>(data);
}

TmPackage dummies[9] = {
    {initDummy<0>, newSpaceDummy<0>, releaseDummy, -1}, {initDummy<1>, nullptr, releaseDummy, -1},
    {initDummy<2>, newSpaceDummy<2>, releaseDummy, -1}, {initDummy<3>, nullptr, releaseDummy, -1},
    {initDummy<4>, nullptr, releaseDummy, -1},          {initDummy<5>, nullptr, releaseDummy, -1},
    {initDummy<6>, nullptr, releaseDummy, -1},          {initDummy<7>, nullptr, releaseDummy, -1},
    {initDummy<8>, nullptr, releaseDummy, -1},
};

template <int Slot> void* initDummy(TmState* s) {
    int* d = new int(Slot);
    s->pkgData[dummies[Slot].id] = d;
    return d;
}

TEST(TmPackages, RegistryLifecycleAndNinthRegistration) {
    TmState* s = tmCreate(0, nullptr, 2.2);
    ASSERT_TRUE(s);
    // Ids in registration order; a second registration keeps the id.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(tmRegisterPackage(&dummies[i]), i);
    EXPECT_EQ(tmRegisterPackage(&dummies[3]), 3);
    EXPECT_EQ(tmRegisterPackage(&dummies[8]), -1);

    // Data is made on first use, only once.
    ASSERT_EQ(tmPreparePackage(s, &dummies[0], "test"), TM_OK);
    ASSERT_EQ(tmPreparePackage(s, &dummies[2], "test"), TM_OK);
    ASSERT_EQ(tmPreparePackage(s, &dummies[1], "test"), TM_OK);
    int* first = static_cast<int*>(s->pkgData[0]);
    ASSERT_EQ(tmPreparePackage(s, &dummies[0], "test"), TM_OK);
    EXPECT_EQ(s->pkgData[0], first);

    // A new space reaches the packages that have data and a new-space operation, highest first.
    ASSERT_EQ(tmSetSpace(s, nullptr, 5, nullptr), TM_OK);
    EXPECT_EQ(newSpaceCalls, (std::vector<int>{2, 0}));

    // A copy starts without package data.
    TmState* c = tmCopy(s);
    ASSERT_TRUE(c);
    for (void* p : c->pkgData)
        EXPECT_EQ(p, nullptr);
    tmDestroy(c);
    EXPECT_EQ(released, 0);

    // An encoder whose package finds the table full reports a consistency error.
    int16_t b;
    const RgbePixel p = {128, 128, 128, 130};
    testing::internal::CaptureStderr();
    EXPECT_EQ(tmCvColrs(s, &b, nullptr, &p, 1), TM_ERR_INTERNAL1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tmCvColrs: code consistency error 1!\n");

    tmDestroy(s);
    EXPECT_EQ(released, 3);
}

} // namespace
