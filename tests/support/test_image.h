// Small helpers shared by the image-processing suites.
#pragma once

#include "pimage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// A fixture whose reports are kept but not printed.
class QuietReports : public ::testing::Test {
  protected:
    void SetUp() override {
        PresetErrorState();
        PsetErrorFilter([](int, const char*, const char*, int) { return (int)ERAprint; });
    }
    void TearDown() override { PresetErrorState(); }
};

// The last message reported with a kind, or "".
inline std::string lastMessage(int kind) {
    const ErrorRecord* r = PlastReport(kind);
    return r && r->message ? r->message : "";
}

// A described image record: size and descriptor, no pixels.
inline ImgStruct described(int w, int h, const ImgColorSpace* cs) {
    ImgStruct im{};
    im.xres = w;
    im.yres = h;
    im.csp = cs;
    return im;
}

// An image that releases its pixels at the end of the test; allocated and zeroed unless asked not.
struct TestImage {
    ImgStruct im{};
    TestImage(int w, int h, const ImgColorSpace* cs, bool alloc = true) {
        im.xres = w;
        im.yres = h;
        im.csp = cs;
        if (alloc) {
            EXPECT_EQ(PclearImage(&im, nullptr), 1);
        }
    }
    ~TestImage() { PfreeImage(&im); }
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;
    template <typename T> T* at(int x, int y) {
        return reinterpret_cast<T*>(PpixelAddr(&im, x, y));
    }
    // All samples, row after row, in and out.
    template <typename T> void set(const std::vector<T>& v) {
        const int nc = PnComponents(im.csp);
        for (int y = 0; y < im.yres; y++)
            std::memcpy(at<T>(0, y), &v[(size_t)y * im.xres * nc],
                        (size_t)im.xres * nc * sizeof(T));
    }
    template <typename T> std::vector<T> get() {
        const int nc = PnComponents(im.csp);
        std::vector<T> v((size_t)im.xres * im.yres * nc);
        for (int y = 0; y < im.yres; y++)
            std::memcpy(&v[(size_t)y * im.xres * nc], at<T>(0, y),
                        (size_t)im.xres * nc * sizeof(T));
        return v;
    }
    float* f(int x, int y) { return at<float>(x, y); }
    uint8_t* b(int x, int y) { return PpixelAddr(&im, x, y); }
};
