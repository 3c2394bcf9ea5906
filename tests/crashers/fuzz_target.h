// The entry points of every fuzz target. A target defines fuzzName (a short name for its scratch
// file) and fuzzOne (what it does with one input), includes this, and is done.
//
// Built with clang and -fsanitize=fuzzer (LUMATIC_LIBFUZZER) it is a libFuzzer target: each input
// is written to one scratch file and handed to fuzzOne with its bytes. Built otherwise it is an
// ordinary program that hands each file named on its command line to fuzzOne and prints what it
// found; with --expect-error every file must show a fault, else the program fails.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// One input: a file that holds it, and its bytes.
struct FuzzInput {
    const char* path;
    const uint8_t* data;
    size_t size;
};

// What a target made of one input: whether it found the fault that --expect-error asks for, and
// what it found, in a few words.
struct FuzzVerdict {
    bool faulty;
    std::string text;
};

extern const char* const fuzzName;
FuzzVerdict fuzzOne(const FuzzInput& in);

namespace fuzz {

// The file the inputs go to, made on first use: in the runner's scratch folder (removed by the
// runner even after a crash), else in memory where possible; removed at exit.
inline const char* scratchFile() {
    static std::string path;
    if (path.empty()) {
        const char* dir = std::getenv("FUZZ_SCRATCH");
        if (!dir || !*dir) dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(dir) + "/" + fuzzName + "-fuzz-XXXXXX";
        const int fd = mkstemp(tmpl.data());
        if (fd < 0) std::abort();
        close(fd);
        path = tmpl;
        std::atexit([] { unlink(path.c_str()); });
    }
    return path.c_str();
}

// The bytes of a file; none when it cannot be read.
inline std::string fileBytes(const char* path) {
    std::string bytes;
    if (FILE* fp = std::fopen(path, "rb")) {
        char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, fp)) > 0;)
            bytes.append(buf, n);
        std::fclose(fp);
    }
    return bytes;
}

// One input of libFuzzer's.
inline int runInput(const uint8_t* data, size_t size) {
    const char* path = scratchFile();
    FILE* fp = std::fopen(path, "wb");
    if (!fp) std::abort();
    if (size) std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    fuzzOne(FuzzInput{path, data, size});
    return 0;
}

// The ordinary program: the files named by argv, each with a line on standard output; the
// status is 1 when --expect-error (before them) finds one without a fault.
inline int runFiles(int argc, char** argv) {
    bool expectError = false;
    int failures = 0;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--expect-error") == 0) {
            expectError = true;
            continue;
        }
        const std::string bytes = fileBytes(argv[i]);
        const FuzzVerdict v = fuzzOne(
            FuzzInput{argv[i], reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        std::printf("%s: %s\n", argv[i], v.text.c_str());
        if (expectError && !v.faulty) failures++;
    }
    return failures ? 1 : 0;
}

} // namespace fuzz

// The harness's own test brings its own main.
#ifndef LUMATIC_FUZZ_HARNESS_TEST
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::runInput(data, size);
}

#ifndef LUMATIC_LIBFUZZER
int main(int argc, char** argv) {
    return fuzz::runFiles(argc, argv);
}
#endif
#endif
