// The harness of the runs of the binary: what counts as a sanitizer report, and the environment
// that the spawned program gets.
#include "run_lumatic.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(Harness, SanitizerReportsAreRecognised) {
    const struct {
        std::string err, line;
    } cases[] = {
        {"", ""},
        {"lumaticmain.cpp@12>input: Need dimensions for RAW input\n", ""},
        {"pradiance.cpp@3>data: f.hdr: Format error: missing image resolution\n", ""},
        {"x\nqorimage.cpp:88:31: runtime error: signed integer overflow: 2147483647 * 12\n",
         "qorimage.cpp:88:31: runtime error: signed integer overflow: 2147483647 * 12"},
        {"==7==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x6",
         "==7==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x6"},
        {"\n==7==ERROR: LeakSanitizer: detected memory leaks\n",
         "==7==ERROR: LeakSanitizer: detected memory leaks"},
        {"SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior a.cpp:1:2 in\n",
         "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior a.cpp:1:2 in"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitizerLine(c.err), c.line) << c.err;
}

// The spawned program sees this process's environment, so the sanitizer options of the test run
// apply to the binary too.
TEST(Harness, TheEnvironmentReachesTheChild) {
    ASSERT_EQ(setenv("LUMATIC_HARNESS_PROBE", "reached", 1), 0);
    const RunResult r = runProgram("/usr/bin/env", {});
    unsetenv("LUMATIC_HARNESS_PROBE");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string lines = std::string("\n") + r.out; // every line starts after a newline
    EXPECT_NE(lines.find("\nLUMATIC_HARNESS_PROBE=reached\n"), std::string::npos) << r.out;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) {
            const std::string line = std::string("\n") + name + "=" + v + "\n";
            EXPECT_NE(lines.find(line), std::string::npos) << name;
        }
    }
}

} // namespace
