// Where outputs are written: hidden temporary files beside the output (or beside the file a
// symbolic link names), names that fit wherever the output's name fits, devices written directly,
// owner, group and mode kept, and temporary files removed when a signal ends the process.
#include "qorimage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class TempOutputTest : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/lumatic-tempout-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string at(const std::string& name) const { return dir + "/" + name; }
    // Names in folder d (default: the work folder), hidden ones included.
    std::vector<std::string> names(const std::string& d = "") const {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(d.empty() ? dir : d))
            v.push_back(e.path().filename());
        std::sort(v.begin(), v.end());
        return v;
    }
};

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A null or full device of the test's own (made with mknod as root), so that a writer which
// wrongly replaced devices with files would replace only that one; other users get the system's
// device, which they may not replace. Empty when neither can be had.
std::string ownDevice(const std::string& dir, const char* name) {
    if (geteuid() != 0) return std::string("/dev/") + name;
    const std::string p = dir + "/" + name + "-device";
    const unsigned minor = std::string(name) == "full" ? 7 : 3;
    if (mknod(p.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) return "";
    return p;
}

bool isValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = (unsigned char)s[i];
        const size_t n = c < 0x80         ? 1
                         : (c >> 5) == 6  ? 2
                         : (c >> 4) == 14 ? 3
                         : (c >> 3) == 30 ? 4
                                          : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++)
            if (((unsigned char)s[i + k] & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

TEST_F(TempOutputTest, HiddenBesideTheOutputAndRenamedOntoIt) {
    const std::string out = at("pic.hdr");
    writeText(out, "old");
    {
        TempOutput t(out.c_str());
        ASSERT_TRUE(t.Ok());
        const std::string tmp = t.Path();
        EXPECT_EQ(fs::path(tmp).parent_path(), fs::path(dir));
        EXPECT_EQ(fs::path(tmp).filename().string().rfind(".pic.hdr.tmp-", 0), 0u) << tmp;
        EXPECT_EQ(fs::path(tmp).extension(), ".hdr");
        writeText(tmp, "new");
        EXPECT_EQ(readText(out), "old");
        EXPECT_TRUE(t.Commit());
    }
    EXPECT_EQ(readText(out), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"pic.hdr"});
    {
        TempOutput t(out.c_str()); // no commit: the output stays, the temporary file goes
        ASSERT_TRUE(t.Ok());
        writeText(t.Path(), "lost");
    }
    EXPECT_EQ(readText(out), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"pic.hdr"});
}

// Every output name that the file system takes gets a temporary name it takes too: the hidden
// name is cut (never inside a UTF-8 character) and keeps its suffix.
TEST_F(TempOutputTest, NamesUpTo255CharactersFit) {
    const std::string accent = "\xc3\xa9"; // two bytes
    std::vector<std::string> bases;
    for (size_t len : {200u, 239u, 240u, 250u, 254u, 255u})
        bases.push_back(std::string(len - 4, 'n') + ".hdr");
    std::string wide;
    while (wide.size() + accent.size() + 4 <= 255)
        wide += accent;
    bases.push_back(wide + ".hdr"); // 253 bytes
    bases.push_back("x" + wide + ".hdr");
    for (const std::string& base : bases) {
        SCOPED_TRACE(base.size());
        TempOutput t(at(base).c_str());
        ASSERT_TRUE(t.Ok()) << std::strerror(errno);
        const std::string name = fs::path(t.Path()).filename();
        EXPECT_LE(name.size(), 255u);
        EXPECT_EQ(name[0], '.');
        EXPECT_EQ(fs::path(name).extension(), ".hdr");
        EXPECT_TRUE(isValidUtf8(name)) << name;
        writeText(t.Path(), "data");
        ASSERT_TRUE(t.Commit()) << std::strerror(errno);
        EXPECT_EQ(readText(at(base)), "data");
        fs::remove(at(base));
    }
    EXPECT_TRUE(names().empty());
    // A name the file system refuses is refused before anything is written.
    TempOutput t(at(std::string(252, 'n') + ".hdr").c_str());
    EXPECT_FALSE(t.Ok());
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_TRUE(names().empty());
}

// A link is followed to the file it names, through relative targets and chains of links: the
// temporary file lies beside that file and replaces it; the links stay links.
TEST_F(TempOutputTest, SymbolicLinksAreFollowed) {
    fs::create_directories(at("real/deep"));
    writeText(at("real/deep/target.hdr"), "old");
    fs::create_symlink("deep/target.hdr", at("real/rel.hdr")); // relative to its own folder
    fs::create_symlink(at("real/rel.hdr"), at("link.hdr"));    // a link to the link
    fs::create_symlink("real/deep/none.hdr", at("dangling.hdr"));
    {
        TempOutput t(at("link.hdr").c_str());
        ASSERT_TRUE(t.Ok());
        EXPECT_EQ(fs::path(t.Path()).parent_path(), fs::path(at("real/deep")));
        writeText(t.Path(), "new");
        ASSERT_TRUE(t.Commit());
    }
    EXPECT_EQ(readText(at("real/deep/target.hdr")), "new");
    EXPECT_TRUE(fs::is_symlink(at("link.hdr")));
    EXPECT_TRUE(fs::is_symlink(at("real/rel.hdr")));
    EXPECT_EQ(names(at("real/deep")), std::vector<std::string>{"target.hdr"});
    {
        TempOutput t(at("dangling.hdr").c_str()); // the file it names is made
        ASSERT_TRUE(t.Ok());
        writeText(t.Path(), "made");
        ASSERT_TRUE(t.Commit());
    }
    EXPECT_EQ(readText(at("real/deep/none.hdr")), "made");
    EXPECT_TRUE(fs::is_symlink(at("dangling.hdr")));

    fs::create_symlink("loop-b.hdr", at("loop-a.hdr"));
    fs::create_symlink("loop-a.hdr", at("loop-b.hdr"));
    TempOutput loop(at("loop-a.hdr").c_str());
    EXPECT_FALSE(loop.Ok());
    EXPECT_EQ(errno, ELOOP);
}

TEST_F(TempOutputTest, DevicesAndPipesAreWrittenDirectly) {
    const std::string null = ownDevice(dir, "null");
    ASSERT_FALSE(null.empty()) << "no device to write";
    fs::create_symlink(null, at("null.hdr"));
    ASSERT_EQ(mkfifo(at("pipe.hdr").c_str(), 0600), 0);
    struct Case {
        std::string path, written;
    } cases[] = {{null, null}, {at("null.hdr"), null}, {at("pipe.hdr"), at("pipe.hdr")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TempOutput t(c.path.c_str());
        ASSERT_TRUE(t.Ok());
        EXPECT_EQ(t.Path(), c.written);
        EXPECT_TRUE(t.Commit());
    }
    EXPECT_TRUE(fs::is_character_file(null));
    EXPECT_TRUE(fs::is_symlink(at("null.hdr")));
    EXPECT_TRUE(fs::is_fifo(at("pipe.hdr")));
    EXPECT_FALSE(fs::exists(at(".null.hdr")));

    fs::create_directory(at("folder.hdr"));
    TempOutput folder(at("folder.hdr").c_str());
    EXPECT_FALSE(folder.Ok());
    EXPECT_EQ(errno, EISDIR);
    TempOutput missing(at("no/such.hdr").c_str());
    EXPECT_FALSE(missing.Ok());
    EXPECT_EQ(errno, ENOENT);
}

// The replacement has the mode of the file it replaces, and its owner and group where the process
// may give them (as root it may give any).
TEST_F(TempOutputTest, KeepsOwnerGroupAndMode) {
    const std::string out = at("owned.tif");
    writeText(out, "old");
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
    }
    struct stat before;
    ASSERT_EQ(stat(out.c_str(), &before), 0);
    {
        TempOutput t(out.c_str());
        ASSERT_TRUE(t.Ok());
        writeText(t.Path(), "new");
        ASSERT_TRUE(t.Commit());
    }
    struct stat after;
    ASSERT_EQ(stat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_NE(after.st_ino, before.st_ino); // a new file in its place
    EXPECT_EQ(readText(out), "new");
    // A new file gets the mode an ordinary creation gives it.
    const mode_t mask = umask(022);
    {
        TempOutput t(at("fresh.tif").c_str());
        ASSERT_TRUE(t.Ok());
        ASSERT_TRUE(t.Commit());
    }
    umask(mask);
    struct stat fresh;
    ASSERT_EQ(stat(at("fresh.tif").c_str(), &fresh), 0);
    EXPECT_EQ(fresh.st_mode & 07777, 0644u);
    if (!root) GTEST_SKIP() << "owners other than the process's own need root";
}

// A process ended by SIGINT, SIGTERM or SIGHUP while a temporary file exists removes it and
// still dies of the signal; the output stays as it was.
TEST_F(TempOutputTest, TerminatingSignalsRemoveTheTemporaryFile) {
    const std::string out = at("out.hdr");
    writeText(out, "old");
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            signal(sig, SIG_DFL);
            TempOutput first(at("other.tif").c_str()); // two at once: both go
            TempOutput t(out.c_str());
            if (!t.Ok() || !first.Ok()) _exit(2);
            writeText(t.Path(), "partial");
            raise(sig);
            _exit(3); // not reached
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(names(), std::vector<std::string>{"out.hdr"});
        EXPECT_EQ(readText(out), "old");
    }
    // A signal the process ignores stays ignored.
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGHUP, SIG_IGN);
        {
            TempOutput t(out.c_str());
            raise(SIGHUP);
            if (!t.Ok()) _exit(2);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(names(), std::vector<std::string>{"out.hdr"});
}

} // namespace
