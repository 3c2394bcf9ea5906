// Runs the lumatic binary with posix_spawn, its output captured in temporary files.
#include "run_lumatic.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a program with posix_spawn, sends its standard output and error to two unlinked temporary
// files, waits for it, and then reads both files back into a RunResult. Files rather than pipes
// mean that a large output cannot block the child while the parent waits. runLumatic adds the
// binary's path to this and turns a sanitizer report into a failure of the running test, while
// runProgram only gathers results.
extern char** environ;

namespace {

std::string slurp(int fd) {
    std::string s;
    char buf[4096];
    // The child wrote through a duplicate of this descriptor, and duplicates share one file
    // offset, so it stands at the end of the output. Without the rewind, read would return 0 at
    // once.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, (size_t)n);
    return s;
}

int tempFile() {
    char name[] = "/tmp/lumatic-cli-XXXXXX";
    const int fd = mkstemp(name);
    // The file lives on without a name until its last descriptor closes, so nothing is left in
    // /tmp.
    if (fd >= 0) unlink(name);
    return fd;
}

} // namespace

const char* lumaticPath() {
    return LUMATIC_BIN;
}

std::string sanitizerLine(const std::string& err) {
    // "file:line:col: runtime error: ..." from UBSan, "==pid==ERROR: AddressSanitizer: ..." and
    // "==pid==ERROR: LeakSanitizer: ..." from ASan, "SUMMARY: UndefinedBehaviorSanitizer: ...".
    static const char* const markers[] = {"runtime error:", "AddressSanitizer", "LeakSanitizer",
                                          "UndefinedBehaviorSanitizer"};
    size_t pos = 0;
    while (pos < err.size()) {
        size_t eol = err.find('\n', pos);
        // A last line without a newline counts too: it ends at the end of the text.
        if (eol == std::string::npos) eol = err.size();
        const std::string line = err.substr(pos, eol - pos);
        for (const char* m : markers)
            if (line.find(m) != std::string::npos) return line;
        pos = eol + 1;
    }
    return "";
}

RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                     const std::string& dir) {
    RunResult res;
    const int outFd = tempFile(), errFd = tempFile();
    std::vector<std::string> full{path};
    full.insert(full.end(), args.begin(), args.end());
    // These pointers lead into the strings of full, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (std::string& a : full)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
        int ws = 0;
        struct rusage ru {};
        if (wait4(pid, &ws, 0, &ru) == pid) res.peakKiB = ru.ru_maxrss;
        if (WIFEXITED(ws)) res.status = WEXITSTATUS(ws);
        if (WIFSIGNALED(ws)) res.signal = WTERMSIG(ws);
    }
    posix_spawn_file_actions_destroy(&fa);
    res.out = slurp(outFd);
    res.err = slurp(errFd);
    close(outFd);
    close(errFd);
    res.sanitizer = sanitizerLine(res.err);
    return res;
}

RunResult runLumatic(const std::vector<std::string>& args, const std::string& dir) {
    RunResult res = runProgram(lumaticPath(), args, dir);
    if (!res.sanitizer.empty() || res.status == ASAN_EXIT_STATUS ||
        res.status == UBSAN_EXIT_STATUS) {
        std::string cmd = "lumatic";
        for (const std::string& a : args)
            cmd += " '" + a + "'";
        ADD_FAILURE() << "sanitizer report (exit status " << res.status << ") from " << cmd << ":\n"
                      << res.err;
    }
    return res;
}
