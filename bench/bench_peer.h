// Shared pieces of the benchmarks that time whole processes against their peers: wall-clock
// helpers, timed shell command lines with their peak memory, one-thread vips runs, and writing
// input files.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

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

// A timed command line: wall seconds, processor seconds (user and system, its processes
// together), peak resident memory of its largest process, and whether it ran and exited 0.
struct Run {
    double seconds = 0;
    long maxKB = 0;
    bool ok = true;
    double cpu = 0;
};

// Run a shell command line once through /bin/sh. A failed start or a non-zero exit gives ok false
// with seconds and maxKB 0; a non-zero exit also names the command on stderr.
inline Run runOnce(const std::string& cmd) {
    Run r;
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    const auto t0 = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ)) {
        r.ok = false;
        return r;
    }
    int status = 0;
    rusage ru{};
    pid_t got;
    while ((got = wait4(pid, &status, 0, &ru)) < 0 && errno == EINTR) {
    }
    const double s = seconds(t0, Clock::now());
    if (got < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        r.ok = false;
        return r;
    }
    r.seconds = s;
    r.maxKB = ru.ru_maxrss;
    r.cpu = (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
            ru.ru_stime.tv_usec / 1e6;
    return r;
}

// Best time and largest peak of n runs, after one untimed run when warmUp (the files then in the
// page cache). The first failure, the warm-up's included, stops there with ok false.
inline Run bestOf(const std::string& cmd, int n, bool warmUp) {
    if (warmUp && !runOnce(cmd).ok) return Run{0, 0, false};
    Run best{1e30, 0, true};
    for (int i = 0; i < n; i++) {
        const Run r = runOnce(cmd);
        if (!r.ok) return Run{0, 0, false};
        best.seconds = std::min(best.seconds, r.seconds);
        best.maxKB = std::max(best.maxKB, r.maxKB);
    }
    return best;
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
