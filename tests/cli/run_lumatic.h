// Runs the lumatic binary and captures its exit status, standard output and standard error.
#pragma once

#include <string>
#include <vector>

struct RunResult {
    int status = -1;       // exit status; -1 when the program did not exit normally
    int signal = 0;        // terminating signal, if any
    std::string out;       // standard output
    std::string err;       // standard error
    std::string sanitizer; // the first line of a sanitizer report on standard error, or ""
    long peakKiB = -1;     // the program's peak resident memory (KiB); -1 when it did not run
};

// Run lumatic with the given arguments (argv[0] is the program's path), standard input empty,
// in the working directory dir (the current one when empty). A sanitizer report on standard
// error, or the sanitizers' own exit status, fails the calling test: a run that is expected to
// fail cleanly must not pass on undefined behaviour or a leak.
RunResult runLumatic(const std::vector<std::string>& args, const std::string& dir = "");

// Run any program the same way, with this process's environment (which carries the sanitizer
// options); nothing is checked.
RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                     const std::string& dir = "");

// The first line of err that belongs to a sanitizer report (AddressSanitizer, LeakSanitizer,
// UndefinedBehaviorSanitizer), or "".
std::string sanitizerLine(const std::string& err);

// Exit statuses that the sanitizer suite gives the sanitizers (ASAN_OPTIONS and UBSAN_OPTIONS in
// scripts/run-tests), apart from the program's own 0 and 1.
constexpr int ASAN_EXIT_STATUS = 98, UBSAN_EXIT_STATUS = 99;

// The tests are built as the binary is: with the address or thread sanitizer or without (their
// shadow memory adds to every peak).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
constexpr bool SANITIZED = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool SANITIZED = false;
#endif

// Path of the lumatic binary under test.
const char* lumaticPath();
