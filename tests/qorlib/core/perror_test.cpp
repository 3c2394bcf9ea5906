// Reports: line formats, the action table, hooks, kept messages and the worst kind.
#include "perror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Captures what Perror writes to standard error.
class PerrorTest : public ::testing::Test {
  protected:
    // The action table, hooks, log stream and kept reports outlive a single test, so they are
    // reset on both sides. Without this, a hook or log set in one test would still act in the
    // next.
    void SetUp() override { PresetErrorState(); }
    void TearDown() override { PresetErrorState(); }

    // Gives back two results: the text printed as the return value, the action bits through
    // result. GoogleTest allows one capture of standard error at a time, so this must not be
    // called inside another capture.
    std::string capture(int kind, const char* msg, const char* file, int line, int* result) {
        testing::internal::CaptureStderr();
        *result = Perror(kind, msg, file, line);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(PerrorTest, WarningsPrintOnlyOnceEnabled) {
    int r;
    EXPECT_EQ(capture(ERwarning, "watch out", "a/b/unit", 7, &r), "");
    EXPECT_EQ(r, ERAkeep); // kept; no log stream is set, so nothing was logged
    // Adding the bit to the current actions keeps ERAkeep in force, which is why the second report
    // returns both bits.
    PsetErrorActions(ERwarning, PgetErrorActions(ERwarning) | ERAprint);
    EXPECT_EQ(capture(ERwarning, "watch out", "a/b/unit", 7, &r), "unit@7>warning: watch out\n");
    EXPECT_EQ(r, ERAkeep | ERAprint);
}

TEST_F(PerrorTest, FileNameLosesItsDirectory) {
    struct {
        const char* path;
        const char* shown;
    } cases[] = {
        {"dir\\sub\\unit.cpp", "unit.cpp"},
        {"dir\\a/b\\unit.cpp", "b\\unit.cpp"}, // the last slash wins over backslashes
        {"/x/y/pimage.cpp", "pimage.cpp"},
        {"plain.cpp", "plain.cpp"},
    };
    for (const auto& c : cases) {
        int r;
        const std::string out = capture(ERdata, "bad", c.path, 12, &r);
        EXPECT_EQ(out, std::string(c.shown) + "@12>data: bad\n") << c.path;
        EXPECT_STREQ(PlastReport(ERdata)->file, c.shown);
        EXPECT_EQ(PlastReport(ERdata)->line, 12);
    }
}

TEST_F(PerrorTest, MissingMessageWithoutFile) {
    int r;
    // With no file the whole "file@line>" prefix goes, and an empty message is treated like a null
    // one.
    EXPECT_EQ(capture(ERinput, "", nullptr, 0, &r), "input: (missing message)\n");
    EXPECT_EQ(capture(ERinput, nullptr, nullptr, 0, &r), "input: (missing message)\n");
    EXPECT_STREQ(PlastReport(ERinput)->message, "(missing message)");
}

TEST_F(PerrorTest, KindsOutsideTheTableDoNothing) {
    // ERnone counts as outside too, so PworstKind can return it to mean that nothing has been
    // reported.
    for (int kind : {(int)ERnone, -1, 11, 1000}) {
        int r;
        EXPECT_EQ(capture(kind, "ignored", "f.cpp", 1, &r), "");
        EXPECT_EQ(r, 0);
        EXPECT_EQ(PlastReport(kind), nullptr);
    }
    EXPECT_EQ(PworstKind(), ERnone);
}

TEST_F(PerrorTest, WorstKindIsTheLowestReported) {
    int r;
    capture(ERinfo, "i", nullptr, 0, &r);
    EXPECT_EQ(PworstKind(), ERinfo);
    capture(ERdata, "d", nullptr, 0, &r);
    EXPECT_EQ(PworstKind(), ERdata);
    // A trace report ranks below data in severity, so it must not replace the worst kind already
    // recorded.
    capture(ERtrace, "t", nullptr, 0, &r);
    EXPECT_EQ(PworstKind(), ERdata);
}

TEST_F(PerrorTest, SystemErrorTextFollowsResourceAndSystemReports) {
    errno = 0;
    ASSERT_EQ(std::fopen("/nonexistent/dir/file", "r"), nullptr);
    // The text is copied into a string at once, because a later strerror call may overwrite its
    // buffer and a later library call may change errno.
    const std::string sysText = std::strerror(errno);
    int r;
    EXPECT_EQ(capture(ERresource, "Cannot open 'file' for reading", "x/io.cpp", 3, &r),
              "io.cpp@3>resource: Cannot open 'file' for reading: " + sysText + "\n");
    // errno is set again right before each report, since the capture and the report before it may
    // have changed it.
    errno = ENOSPC;
    EXPECT_EQ(capture(ERsystem, "write", nullptr, 0, &r),
              "system: write: " + std::string(std::strerror(ENOSPC)) + "\n");
    // Other kinds never show the system text, and without errno the line just ends.
    errno = ENOSPC;
    EXPECT_EQ(capture(ERdata, "bad", nullptr, 0, &r), "data: bad\n");
    errno = 0;
    EXPECT_EQ(capture(ERresource, "gone", nullptr, 0, &r), "resource: gone\n");
}

TEST_F(PerrorTest, KeptMessageIsAPrivateCopy) {
    char msg[] = "first";
    int r;
    capture(ERparameter, msg, nullptr, 0, &r);
    // Both words have five letters, so the new text just fits the array and changes every byte the
    // report was given.
    std::strcpy(msg, "later");
    EXPECT_STREQ(PlastReport(ERparameter)->message, "first");
    // Reporting the kept message itself again must not read freed memory.
    capture(ERparameter, PlastReport(ERparameter)->message, nullptr, 0, &r);
    EXPECT_STREQ(PlastReport(ERparameter)->message, "first");
}

// A filter returns the bits to drop, not the bits to keep: returning ERAprint silences the line
// while ERAkeep is still carried out.
int suppressPrint(int, const char*, const char*, int) { return ERAprint; }
std::string hooked;
int messageHook(const char* msg) {
    hooked = msg;
    return 1;
}
int exitStatus;
// Records the status and returns, so the test process survives a memory report that would
// otherwise end it.
void exitHook(int status) { exitStatus = status; }
int aborts;
void abortHook() { aborts++; }

TEST_F(PerrorTest, FilterHookSuppressesActions) {
    PsetErrorFilter(suppressPrint);
    int r;
    EXPECT_EQ(capture(ERdata, "quiet", nullptr, 0, &r), "");
    EXPECT_EQ(r, ERAkeep); // printing was filtered; log and hook had nothing to act on
    // The kept report holds the full action set from before the filter, while the return value
    // shows only what was carried out.
    EXPECT_EQ(PlastReport(ERdata)->actions, 0x0F);
}

TEST_F(PerrorTest, MessageHookAndLogStream) {
    hooked.clear();
    PsetMessageHook(messageHook);
    FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    PsetErrorLog(log);
    int r;
    EXPECT_EQ(capture(ERdata, "logged", "d/u.cpp", 5, &r), "u.cpp@5>data: logged\n");
    EXPECT_EQ(r, 0x0F);
    // The hook gets the bare message, without the file, line and kind that the printed and logged
    // lines carry.
    EXPECT_EQ(hooked, "logged");
    // The C library requires repositioning between writing and reading the same stream.
    std::rewind(log);
    char line[64] = "";
    ASSERT_NE(std::fgets(line, sizeof line, log), nullptr);
    EXPECT_STREQ(line, "u.cpp@5>data: logged\n");
    // The log is detached before it is closed, so no later report can write to a closed stream.
    PsetErrorLog(nullptr);
    std::fclose(log);
}

TEST_F(PerrorTest, LogOnStandardErrorPrintsOnce) {
    PsetErrorLog(stderr);
    int r;
    EXPECT_EQ(capture(ERdata, "once", nullptr, 0, &r), "data: once\n");
    EXPECT_EQ(r, ERAkeep | ERAlog | ERAprint); // the hook bit stays: no message hook
}

TEST_F(PerrorTest, MemoryAndAssertCallTheirHooks) {
    // The start value -1 differs from any status expected here, so a hook that was never called
    // would show.
    exitStatus = -1;
    aborts = 0;
    PsetExitHook(exitHook);
    PsetAbortHook(abortHook);
    int r;
    EXPECT_EQ(capture(ERmemory, "no room", nullptr, 0, &r), "memory: no room\n");
    EXPECT_EQ(exitStatus, 1);
    EXPECT_EQ(r, ERAkeep | ERAprint | ERAexit);
    EXPECT_EQ(capture(ERassert, "broken", nullptr, 0, &r), "assert: broken\n");
    EXPECT_EQ(aborts, 1);
    EXPECT_EQ(r, ERAkeep | ERAprint | ERAabort);
    // Without hooks the bits are not carried out.
    PsetExitHook(nullptr);
    capture(ERmemory, "again", nullptr, 0, &r);
    EXPECT_EQ(r, ERAkeep | ERAprint);
}

// Uses no fixture: GoogleTest runs the statement in a child process, where the default exit action
// ends it with status 1. The line number is matched by a pattern so that edits above do not break
// the test.
TEST(PerrorDeathTest, MemoryReportExitsWithStatusOne) {
    EXPECT_EXIT(PERROR(ERmemory, "malloc failed on 12 byte request"), testing::ExitedWithCode(1),
                "perror_test.cpp@[0-9]+>memory: malloc failed on 12 byte request\n");
}

TEST(PerrorDeathTest, FailedAssertionAborts) {
    const int x = 3;
    EXPECT_DEATH(Passert(x == 4), "perror_test.cpp@[0-9]+>assert: assertion failed ! \\(x == 4\\)");
}

TEST_F(PerrorTest, FormattedMessagesAreCut) {
    const std::string longName(5000, 'n');
    const char* msg = PformatMsg("Cannot open '%s' for reading", longName.c_str());
    EXPECT_EQ(msg, errBuf);
    EXPECT_EQ(std::strlen(errBuf), (size_t)ERR_BUF_SIZE - 1);
    // "Cannot open '" is 13 characters long, so the cut took the end of the text and left its
    // start.
    EXPECT_EQ(std::string(errBuf, 13), "Cannot open '");
}

} // namespace
