// Shared pieces of the benchmarks that time libvips as a peer: wall-clock helpers, one-thread
// vips runs, and writing input files for it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Wall time of one command line run through /bin/sh, or -1 when it fails.
inline double timeCommand(const std::string& cmd) {
    const auto t0 = Clock::now();
    const int rc = std::system(cmd.c_str());
    const auto t1 = Clock::now();
    return rc != 0 ? -1 : seconds(t0, t1);
}

// The vips command-line tool, held to one thread; files go to dir.
struct VipsPeer {
    bool enabled = true;
    std::string dir;

    // Best wall time of n runs of `vips ARGS`, or -1 when one fails.
    double best(const std::string& args, int n) const {
        double b = 1e30;
        for (int i = 0; i < n; i++) {
            const double t = timeCommand("VIPS_CONCURRENCY=1 vips " + args +
                                         " --vips-concurrency=1 >/dev/null 2>&1");
            if (t < 0) return -1;
            b = std::min(b, t);
        }
        return b;
    }
    // Best time of loading in and saving it as a .v file: the cost to subtract from each run.
    double copy(const std::string& in, int n) const {
        const std::string out = dir + "/copy.v";
        const double t = best("copy " + in + " " + out, n);
        std::remove(out.c_str());
        return t;
    }
};

inline bool writeFile(const std::string& path, const std::string& header, const void* data,
                      size_t n) {
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) return false;
    const bool ok = std::fwrite(header.data(), 1, header.size(), fp) == header.size() &&
                    std::fwrite(data, 1, n, fp) == n;
    return std::fclose(fp) == 0 && ok;
}
