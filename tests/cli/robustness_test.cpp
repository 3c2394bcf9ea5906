// Odd files and odd peers through the lumatic binary: Radiance primaries that describe no color
// space, outputs that are links, devices, pipes or long names, runs ended by signals, failures
// told in one line, saturated RGBE pixels, LogLuv24 clipping and VIEW= lines. Files are checked
// with independent tools (oiiotool, libvips, libtiff's tools, ImageMagick) where installed.
#include "run_lumatic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

bool haveTool(const char* name) {
    if (name[0] == '/') return access(name, X_OK) == 0;
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::string q(const std::string& s) {
    return "'" + s + "'";
}

// Standard output (and error) of a shell command.
std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// The report kind of a line "file@line>kind: text" or "kind: text".
std::string kindOf(const std::string& line) {
    const size_t gt = line.find('>'), colon = line.find(": ");
    const size_t from = gt != std::string::npos && gt < colon ? gt + 1 : 0;
    return colon == std::string::npos ? "" : line.substr(from, colon - from);
}

// The lines of stderr that report failures (not warnings, info or traces).
std::vector<std::string> failures(const std::string& err) {
    std::vector<std::string> v;
    for (const std::string& l : lines(err)) {
        const std::string k = kindOf(l);
        if (k != "warning" && k != "info" && k != "trace") v.push_back(l);
    }
    return v;
}

std::vector<std::string> warnings(const std::string& err) {
    std::vector<std::string> v;
    for (const std::string& l : lines(err))
        if (kindOf(l) == "warning") v.push_back(l);
    return v;
}

// A run that the sanitizers found fault with is no clean run, whatever its status.
void expectNoSanitizerReport(const std::string& err) {
    for (const char* mark : {"runtime error:", "AddressSanitizer", "LeakSanitizer"})
        EXPECT_EQ(err.find(mark), std::string::npos) << err;
}

RunResult run(const std::vector<std::string>& args) {
    RunResult r = runLumatic(args);
    expectNoSanitizerReport(r.err);
    return r;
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

// One RGBE pixel of (1, 1, 1) repeated: 128.5/128 per component.
std::string picture(const std::string& headerLines, int w, int h) {
    std::string s = "#?RADIANCE\n" + headerLines + "FORMAT=32-bit_rle_rgbe\n\n-Y " +
                    std::to_string(h) + " +X " + std::to_string(w) + "\n";
    for (int i = 0; i < w * h; i++)
        s += "\x80\x80\x80\x81";
    return s;
}

class Robustness : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lumatic-robust-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        scene = at("scene.hdr");
        ASSERT_EQ(std::system((std::string(MAKESAMPLE_BIN) + " 64 48 " + scene).c_str()), 0);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string at(const std::string& name) const { return dir + "/" + name; }
    // Names in folder d (the work folder when empty), hidden ones included.
    std::vector<std::string> names(const std::string& d = "") const {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(d.empty() ? dir : d))
            v.push_back(e.path().filename());
        std::sort(v.begin(), v.end());
        return v;
    }
    bool hiddenFiles(const std::string& d = "") const {
        for (const std::string& n : names(d))
            if (n[0] == '.') return true;
        return false;
    }
    // The float pixels of a picture as libvips decodes them (a Radiance picture through
    // rad2float); empty when that fails.
    std::string vipsFloats(const std::string& file, bool radiance) const {
        const std::string v = at("vips.v"), raw = at("vips.raw");
        const std::string load = radiance ? "vips rad2float " + q(file) + " " + q(v) + " && " +
                                                "vips rawsave " + q(v) + " " + q(raw)
                                          : "vips rawsave " + q(file) + " " + q(raw);
        if (std::system((load + " >/dev/null 2>&1").c_str()) != 0) return "";
        const std::string bytes = readText(raw);
        fs::remove(raw);
        fs::remove(v);
        return bytes;
    }
    // oiiotool's verdict on two pictures holding the same pixels.
    static bool samePixels(const std::string& a, const std::string& b) {
        const std::string out = capture("oiiotool " + q(a) + " " + q(b) + " --diff; echo rc=$?");
        return out.find("PASS") != std::string::npos && out.find("rc=0") != std::string::npos;
    }
    std::string dir, scene;
};

// ---------------------------------------------------------------- PRIMARIES= lines

// ImageMagick writes "PRIMARIES=0 0 0 0 0 0 0 0" into the Radiance pictures it converts from
// Radiance: the line is ignored with one warning and the picture converts to every output.
TEST_F(Robustness, ZeroPrimariesOfImageMagickConvertToEveryOutput) {
    std::vector<std::string> inputs;
    writeText(at("byhand.hdr"), picture("PRIMARIES=0 0 0 0 0 0 0 0\n", 16, 4));
    inputs.push_back(at("byhand.hdr"));
    if (haveTool("/usr/bin/convert")) {
        ASSERT_EQ(std::system(("/usr/bin/convert " + q(scene) + " " + q(at("magick.hdr"))).c_str()),
                  0);
        const std::string head = readText(at("magick.hdr")).substr(0, 200);
        EXPECT_NE(head.find("PRIMARIES=0 0 0 0 0 0 0 0\n"), std::string::npos) << head;
        inputs.push_back(at("magick.hdr"));
    }
    const bool oiio = haveTool("oiiotool"), vips = haveTool("vips"),
               tiffinfo = haveTool("tiffinfo");
    struct Out {
        const char* name;
        const char* quality; // null: none given
    } outs[] = {{"luv.tif", nullptr},  {"luv24.tif", "40"}, {"float.tif", "100"},
                {"copy.hdr", nullptr}, {"flat.hdr", "100"}, {"copy.RAW", nullptr}};
    for (const std::string& in : inputs) {
        for (const Out& o : outs) {
            SCOPED_TRACE(in + " -> " + o.name);
            std::vector<std::string> args = {"-output", "in"};
            if (o.quality) args.insert(args.end(), {"-quality", o.quality});
            args.insert(args.end(), {in, at(o.name)});
            const RunResult r = run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(failures(r.err).empty()) << r.err;
            const std::vector<std::string> w = warnings(r.err);
            ASSERT_EQ(w.size(), 1u) << r.err;
            EXPECT_NE(w[0].find("Ignoring PRIMARIES= line (white y is 0) of '" + in +
                                "': standard primaries used"),
                      std::string::npos)
                << w[0];
            if (tiffinfo && fs::path(o.name).extension() == ".tif") {
                EXPECT_NE(capture("tiffinfo -D " + q(at(o.name)) + " >/dev/null; echo rc=$?")
                              .find("rc=0"),
                          std::string::npos);
            }
        }
        // The pixels stay as they are: RGBE bytes exactly, and as plain floats the values that
        // libvips decodes from them (oiiotool decodes mantissas without their half step).
        if (oiio) {
            EXPECT_TRUE(samePixels(in, at("copy.hdr")));
            EXPECT_TRUE(samePixels(in, at("flat.hdr")));
        }
        if (vips) {
            const std::string want = vipsFloats(in, true);
            EXPECT_FALSE(want.empty());
            EXPECT_EQ(want, vipsFloats(at("float.tif"), false));
        }
    }
    // The hand-made picture is uniform (1.00390625 in each component): in LogLuv it is the XYZ of
    // the standard primaries, whose white is (1/3, 1/3): X = Y = Z = 1.00390625. libvips scales
    // its XYZ by the D65 white (95.047, 100, 108.8827).
    if (vips) {
        for (const char* name : {"luv.tif", "luv24.tif"}) {
            SCOPED_TRACE(name);
            ASSERT_EQ(
                run({"-output", "in", "-quality", std::string(name) == "luv.tif" ? "90" : "40",
                     at("byhand.hdr"), at(name)})
                    .status,
                0);
            const std::string raw = at("vips.raw");
            ASSERT_EQ(std::system(("vips rawsave " + q(at(name)) + " " + q(raw)).c_str()), 0);
            const std::string bytes = readText(raw);
            ASSERT_EQ(bytes.size(), 16u * 4 * 3 * sizeof(float));
            const float* xyz = reinterpret_cast<const float*>(bytes.data());
            const double white[3] = {95.047, 100, 108.8827};
            for (int c = 0; c < 3; c++)
                EXPECT_NEAR(xyz[c] / white[c], 1.00390625, 0.012) << c;
        }
    }
}

// Primaries that are no numbers, lie outside 0..1 or on one line: ignored with a warning before
// any tone mapping (an absurd white point once made the tone mapper compute with NaN).
TEST_F(Robustness, AbsurdPrimariesAreIgnoredBeforeToneMapping) {
    struct Case {
        const char* values;
        const char* why;
    } cases[] = {
        {"0.64 0.33 0.3 0.6 0.15 0.06 0.3e127 5.329", "values not finite"},
        {"nan 0.33 0.3 0.6 0.15 0.06 0.3127 0.329", "values not finite"},
        {"0.64 0.33 0.3 0.6 0.15 0.06 0.3127 5.329", "values outside 0..1"},
        {"0.64 0.33 0.3 0.6 0.15 0.06 0.3127 0", "white y is 0"},
        {"0.6 0.3 0.4 0.4 0.2 0.5 0.3127 0.329", "degenerate primaries"}, // on one line
        {"0.64 0.33 0.3 0.6", "not eight numbers"},
    };
    // The reference: the same picture without a PRIMARIES= line.
    const std::string body = readText(scene).substr(std::string("#?RADIANCE\n").size());
    writeText(at("plain.hdr"), "#?RADIANCE\n" + body);
    ASSERT_EQ(run({"-tmo", "human+histogram", at("plain.hdr"), at("plain.tif")}).status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        writeText(at("prim.hdr"), "#?RADIANCE\nPRIMARIES=" + std::string(c.values) + "\n" + body);
        const RunResult r = run({"-tmo", "human+histogram", at("prim.hdr"), at("prim.tif")});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> w = warnings(r.err);
        ASSERT_EQ(w.size(), 1u) << r.err;
        EXPECT_NE(w[0].find(std::string("(") + c.why + ")"), std::string::npos) << w[0];
        EXPECT_EQ(readText(at("prim.tif")), readText(at("plain.tif")));
    }
}

// ---------------------------------------------------------------- messages

// A failed write says what went wrong in one line; so does an input that is no file.
TEST_F(Robustness, EveryFailureIsOneLineThatNamesItsCause) {
    const std::string full = ownDevice(dir, "full");
    ASSERT_FALSE(full.empty()) << "no device to write";
    fs::create_symlink(full, at("full.hdr"));
    fs::create_symlink(full, at("full.tif"));
    fs::create_symlink(full, at("full.RAW"));
    fs::create_directory(at("folder.hdr"));
    fs::create_directory(at("in.hdr"));
    fs::create_symlink("/dev/urandom", at("random.hdr"));
    ASSERT_EQ(mkfifo(at("fifo.hdr").c_str(), 0600), 0);
    // Held open with a picture in it that fails at once, so that a run which read the pipe
    // would not wait for it.
    const int fifoHold = open(at("fifo.hdr").c_str(), O_RDWR);
    ASSERT_GE(fifoHold, 0);
    ASSERT_EQ(write(fifoHold, "#?RADIANCE\n\n\n", 13), 13);
    const std::string tooLong = at(std::string(252, 'n') + ".hdr");
    struct Case {
        std::vector<std::string> args;
        std::string cause;
    } cases[] = {
        {{scene, at("full.hdr")},
         "Error writing image file '" + at("full.hdr") + "': No space left on device"},
        {{scene, at("full.tif")}, "No space left on device"},
        {{scene, at("full.RAW")}, "No space left on device"},
        {{scene, at("folder.hdr")}, "for writing: Is a directory"},
        {{scene, at("no/such/out.hdr")}, "for writing: No such file or directory"},
        {{scene, tooLong}, "File name too long"},
        // Output primaries that give no conversion (the pixels are converted with the standard
        // ones after a warning; LogLuv needs a conversion to XYZ from the primaries written).
        {{"-output", "R=0.3,0.6+G=0.3,0.6", scene, at("out.tif")}, "no conversion to XYZ"},
        {{"-tmo", "histogram", "-output", "R=0.3,0.6+G=0.3,0.6", scene, at("out.tif")},
         "cannot tone-map to degenerate output primaries"},
        {{at("in.hdr"), at("out.tif")}, "Cannot open '" + at("in.hdr") + "': Is a directory"},
        {{at("random.hdr"), at("out.tif")}, "'" + at("random.hdr") + "': not a regular file"},
        {{at("fifo.hdr"), at("out.tif")}, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cause);
        const RunResult r = run(c.args);
        EXPECT_EQ(r.status, 1);
        const std::vector<std::string> f = failures(r.err);
        ASSERT_EQ(f.size(), 1u) << r.err;
        EXPECT_NE(f[0].find(c.cause), std::string::npos) << f[0];
        EXPECT_EQ(r.err.find("IRreadRec() misbehaving"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("end of file in header"), std::string::npos) << r.err;
    }
    close(fifoHold);
    // The links still lead to the device; nothing was left behind.
    EXPECT_TRUE(fs::is_symlink(at("full.hdr")));
    EXPECT_EQ(fs::read_symlink(at("full.hdr")), full);
    EXPECT_TRUE(fs::is_character_file(full));
    EXPECT_FALSE(hiddenFiles());
    EXPECT_FALSE(fs::exists(at("out.tif")));
}

// ---------------------------------------------------------------- outputs

// A link is followed: the file it names is replaced (beside it the temporary file lies), the link
// stays a link. Devices and pipes are written directly.
TEST_F(Robustness, OutputsThroughLinksToDevicesAndPipes) {
    fs::create_directory(at("real"));
    writeText(at("real/target.hdr"), "old");
    fs::create_symlink("real/target.hdr", at("link.hdr"));
    RunResult r = run({"-output", "in", scene, at("link.hdr")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(at("link.hdr")));
    EXPECT_EQ(fs::read_symlink(at("link.hdr")), "real/target.hdr");
    EXPECT_FALSE(hiddenFiles(at("real")));
    if (haveTool("oiiotool")) {
        EXPECT_TRUE(samePixels(scene, at("real/target.hdr")));
    }

    const std::string null = ownDevice(dir, "null");
    ASSERT_FALSE(null.empty()) << "no device to write";
    for (const char* name : {"null.hdr", "null.tif", "null.RAW"}) {
        fs::create_symlink(null, at(name));
        r = run({scene, at(name)});
        EXPECT_EQ(r.status, 0) << name << r.err;
        EXPECT_TRUE(failures(r.err).empty()) << r.err;
        EXPECT_TRUE(fs::is_symlink(at(name)));
        EXPECT_TRUE(fs::is_character_file(null));
    }

    // A pipe, its reading end held open here (with room for a whole picture, so that the run
    // never waits for it). TIFF goes through a scratch copy, as libtiff moves back and forth in
    // its file.
    for (const char* name : {"pipe.hdr", "pipe.tif"}) {
        SCOPED_TRACE(name);
        const std::string fifo = at(name), direct = at(std::string("direct-") + name);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const int in = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(in, 0);
        fcntl(in, F_SETPIPE_SZ, 1 << 20);
        r = run({"-output", "in", scene, fifo});
        std::string got;
        char buf[65536];
        for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;)
            got.append(buf, (size_t)n);
        close(in);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_fifo(fifo));
        ASSERT_EQ(run({"-output", "in", scene, direct}).status, 0);
        EXPECT_EQ(got, readText(direct));
        if (haveTool("oiiotool") && fs::path(name).extension() == ".hdr") {
            writeText(at("copy.hdr"), got);
            EXPECT_TRUE(samePixels(scene, at("copy.hdr")));
        }
    }
    EXPECT_FALSE(hiddenFiles());
}

// Output names of up to 255 characters work for every writer; the temporary name is cut to fit.
TEST_F(Robustness, OutputNamesUpTo255Characters) {
    for (size_t len : {240u, 247u, 255u}) {
        for (const char* suffix : {".hdr", ".tif", ".RAW"}) {
            const std::string name = std::string(len - 4, 'n') + suffix;
            SCOPED_TRACE(name.size());
            const RunResult r = run({scene, at(name)});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(failures(r.err).empty()) << r.err;
            EXPECT_TRUE(fs::exists(at(name)));
            EXPECT_FALSE(hiddenFiles());
            fs::remove(at(name));
        }
    }
}

// Overwriting keeps the owner, the group and the mode of the file replaced (any owner needs
// root; as another user the process's own file comes back with the mode kept).
TEST_F(Robustness, OverwritingKeepsOwnerGroupAndMode) {
    const bool root = geteuid() == 0;
    for (const char* name : {"owned.hdr", "owned.tif", "owned.RAW"}) {
        SCOPED_TRACE(name);
        const std::string out = at(name);
        writeText(out, "old");
        ASSERT_EQ(chmod(out.c_str(), 0640), 0);
        if (root) {
            ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
        }
        struct stat before, after;
        ASSERT_EQ(stat(out.c_str(), &before), 0);
        const RunResult r = run({scene, out});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(stat(out.c_str(), &after), 0);
        EXPECT_NE(readText(out), "old");
        EXPECT_EQ(after.st_mode & 07777, 0640u);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
    }
}

// SIGINT, SIGTERM or SIGHUP while the output is written removes the hidden temporary file and
// leaves an existing output as it was. The run is held while its temporary file exists by a full
// pipe as its standard error: it stops in the first report it prints then (the RAW writer's
// "Writing ..." line; the LogLuv24 writer's warning about the scene's sun).
TEST_F(Robustness, SignalsRemoveTheTemporaryFile) {
    struct Case {
        int sig;
        std::vector<std::string> args;
        const char* out;
    } cases[] = {
        {SIGINT, {}, "out.RAW"},  {SIGTERM, {"-quality", "40"}, "out.tif"}, {SIGHUP, {}, "out.RAW"},
        {SIGTERM, {}, "out.RAW"}, {SIGINT, {"-quality", "40"}, "out.tif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sig) + " " + c.out);
        const std::string out = at(c.out);
        writeText(out, "old");
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // Fill the pipe, then let writes block again.
        fcntl(p[1], F_SETFL, O_NONBLOCK);
        const std::string chunk(4096, 'x');
        while (write(p[1], chunk.data(), chunk.size()) > 0) {
        }
        while (write(p[1], "x", 1) > 0) {
        }
        fcntl(p[1], F_SETFL, 0);

        std::vector<std::string> args = {lumaticPath()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {scene, out});
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, p[1], 2);
        posix_spawn_file_actions_addclose(&fa, p[0]);
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, lumaticPath(), &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(p[1]);

        // Wait (at most a minute) until the temporary file is there.
        bool seen = false;
        for (int i = 0; i < 6000 && !seen; i++) {
            seen = hiddenFiles();
            int st;
            if (!seen && waitpid(pid, &st, WNOHANG) == pid) break;
            if (!seen) usleep(10000);
        }
        EXPECT_TRUE(seen);
        kill(pid, c.sig);
        // A run that outlives the signal (a minute at most) is stopped, so that the test ends.
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 6000 && !ended; i++) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) usleep(10000);
        }
        close(p[0]);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(ended);
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), c.sig);
        }
        EXPECT_FALSE(hiddenFiles());
        EXPECT_EQ(readText(out), "old");
    }
}

// ---------------------------------------------------------------- interoperability

// Values too bright for RGBE keep their hue: the largest component becomes the largest value
// stored, the others keep their ratio to it; NaN stays black.
TEST_F(Robustness, SaturatedPixelsKeepTheirHue) {
    const float px[] = {2e38f, 0, 0, INFINITY, 1, 0, NAN, 1, 1, 1e38f, 2e38f, 5e37f, 1, 2, 3};
    writeText(at("bright.RAW"), std::string(reinterpret_cast<const char*>(px), sizeof px));
    const RunResult r = run({"-dim", "5", "1", at("bright.RAW"), at("bright.hdr")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The RGBE bytes, by hand: mantissa trunc(c / max * 255.5), exponent 255 (0.5 * 255.5 =
    // 127.75, 0.25 * 255.5 = 63.875); (1, 2, 3): 3 = 0.75 * 2^2, d = 64: 64, 128, 192, 130.
    const std::string file = readText(at("bright.hdr"));
    ASSERT_GE(file.size(), 20u);
    const std::string data = file.substr(file.size() - 20);
    const unsigned char want[20] = {255, 0, 0,   255, 255, 0,   0,  255, 0,   0,
                                    0,   0, 127, 255, 63,  255, 64, 128, 192, 130};
    EXPECT_EQ(data, std::string(reinterpret_cast<const char*>(want), 20));
    if (!haveTool("oiiotool")) return;
    // An independent reader sees red as red and orange as orange.
    const std::string dump = capture("oiiotool --dumpdata " + q(at("bright.hdr")));
    double v[5][3] = {};
    for (int x = 0; x < 5; x++) {
        const std::string key = "Pixel (" + std::to_string(x) + ", 0): ";
        const size_t at = dump.find(key);
        ASSERT_NE(at, std::string::npos) << dump;
        std::istringstream(dump.substr(at + key.size())) >> v[x][0] >> v[x][1] >> v[x][2];
    }
    for (int x : {0, 1}) {
        EXPECT_GT(v[x][0], 1.6e38) << x;
        EXPECT_EQ(v[x][1], 0) << x;
        EXPECT_EQ(v[x][2], 0) << x;
    }
    EXPECT_EQ(v[2][0] + v[2][1] + v[2][2], 0);
    EXPECT_NEAR(v[3][0] / v[3][1], 0.5, 0.01);
    EXPECT_NEAR(v[3][2] / v[3][1], 0.25, 0.01);
}

// LogLuv24 holds luminance from 2^-12 to 16: clipped pixels are counted in one warning.
TEST_F(Robustness, LogLuv24WarnsOnceOfClippedPixels) {
    if (!haveTool("oiiotool")) GTEST_SKIP() << "oiiotool is not installed";
    // The expected count from the scene's pixels as oiiotool decodes them: Y of linear Rec. 709
    // RGB adapted to the equal-energy white of XYZ (the row of the matrix worked out in double
    // precision with python3 from the chromaticities and the Sharp cone space).
    const double yRow[3] = {0.2276177, 0.7019246, 0.0704000};
    const std::string dump = capture("oiiotool --dumpdata " + q(scene));
    long expect = 0;
    for (const std::string& l : lines(dump)) {
        const size_t colon = l.find("): ");
        if (colon == std::string::npos) continue;
        double c[3];
        std::istringstream(l.substr(colon + 3)) >> c[0] >> c[1] >> c[2];
        const double Y = yRow[0] * c[0] + yRow[1] * c[1] + yRow[2] * c[2];
        expect += Y != 0 && (Y < 1.0 / 4096 || Y > 16);
    }
    ASSERT_GT(expect, 0);
    RunResult r = run({"-quality", "40", scene, at("luv24.tif")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> w = warnings(r.err);
    ASSERT_EQ(w.size(), 1u) << r.err;
    EXPECT_NE(w[0].find("LogLuv24 output '" + at("luv24.tif") + "': " + std::to_string(expect) +
                        " pixels with luminance outside 2^-12..16 clipped"),
              std::string::npos)
        << w[0];
    if (haveTool("tiffinfo")) {
        EXPECT_NE(capture("tiffinfo " + q(at("luv24.tif"))).find("SGILog24"), std::string::npos);
    }
    // 32-bit LogLuv holds them all.
    r = run({scene, at("luv32.tif")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(warnings(r.err).empty()) << r.err;
}

// The writer's VIEW= line has the blank its readers look for: a view read back is a view, and
// comes out the same again.
TEST_F(Robustness, ViewLinesReadBackAsViews) {
    writeText(at("view.hdr"), picture("VIEW= -vtv -vh 50 -vv 40\n", 8, 2));
    ASSERT_EQ(run({"-output", "in", at("view.hdr"), at("once.hdr")}).status, 0);
    ASSERT_EQ(run({"-output", "in", at("once.hdr"), at("twice.hdr")}).status, 0);
    for (const char* name : {"once.hdr", "twice.hdr"}) {
        const std::string text = readText(at(name));
        const std::string head = text.substr(0, text.find("\n\n"));
        EXPECT_NE(head.find("\nVIEW= -vtv -vh 50 -vv 40\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("VIEW=-"), std::string::npos) << head;
        EXPECT_EQ(head.find("VIEW="), head.rfind("VIEW=")) << head; // once
    }
    EXPECT_EQ(readText(at("once.hdr")), readText(at("twice.hdr")));
}

} // namespace
