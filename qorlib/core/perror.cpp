// Reports: classify, remember, print, log and hand on every message of the program.
#include "perror.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

char errBuf[ERR_BUF_SIZE];

namespace {

constexpr int NKINDS = ERnone; // kinds 0..9 carry actions

const char* const kindName[ERnone + 1] = {"assert",   "memory", "system",  "parameter",
                                          "resource", "data",   "input",   "warning",
                                          "info",     "trace",  "none"};

// One entry per kind, in enum order: 0x2F keeps, logs, prints, hooks and aborts, 0x1F exits
// instead of aborting, 0x0F does neither, 0x03 only keeps and logs, and 0x01 only keeps.
constexpr int defaultActions[NKINDS] = {0x2F, 0x1F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x03, 0x03, 0x01};

struct ReportState {
    int actions[NKINDS];
    ErrorRecord last[NKINDS];
    char* copy[NKINDS]; // private message copies we own
    // Severe kinds have low numbers, so starting at ERnone lets the first report of any kind
    // replace it.
    int worst = ERnone;
    unsigned long failures = 0;
    ErrorFilterHook filter = nullptr;
    ErrorMessageHook message = nullptr;
    FILE* log = nullptr;
    ErrorExitHook exitHook = exit;
    ErrorAbortHook abortHook = abort;

    ReportState() {
        std::memcpy(actions, defaultActions, sizeof actions);
        std::memset(last, 0, sizeof last);
        std::memset(copy, 0, sizeof copy);
    }
};

// Building the state on first use lets a report from another static initializer find it ready.
ReportState& state() {
    static ReportState st;
    return st;
}

// The file name without its directory: behind the last '/', or else the last '\'.
const char* baseName(const char* file) {
    const char* cut = std::strrchr(file, '/');
    if (!cut) cut = std::strrchr(file, '\\');
    return cut ? cut + 1 : file;
}

// The line is left without a newline, because Perror may still append the system error text.
void writeLine(FILE* fp, int kind, const char* msg, const char* file, int line) {
    if (file)
        std::fprintf(fp, "%s@%d>%s: %s", file, line, kindName[kind], msg);
    else
        std::fprintf(fp, "%s: %s", kindName[kind], msg);
}

} // namespace

int Perror(int kind, const char* msg, const char* file, int line) {
    if (kind < 0 || kind >= NKINDS) return 0;
    const int sysErr = errno; // before any output can change it
    ReportState& st = state();
    int todo = st.actions[kind];
    if (!msg || !*msg) msg = "(missing message)";
    if (file) file = baseName(file);

    ErrorRecord& rec = st.last[kind];
    rec.file = file;
    rec.line = line;
    rec.actions = todo;
    if (kind < st.worst) st.worst = kind;
    if (kind <= ERinput) st.failures++;

    int filtered = 0;
    if (st.filter) {
        // Only bits that were due count as filtered, so a filter can suppress actions but not add
        // any.
        filtered = st.filter(kind, msg, file, line) & todo;
        todo &= ~filtered;
    }

    if (todo & ERAkeep) {
        // Copy before freeing the old copy: the message may be that copy.
        const size_t len = std::strlen(msg);
        char* dup = static_cast<char*>(std::malloc(len + 1));
        if (dup) std::memcpy(dup, msg, len + 1);
        std::free(st.copy[kind]);
        st.copy[kind] = dup;
        // From here on the private copy is used, so a message that came in errBuf survives a hook
        // that formats into errBuf again.
        if (dup) msg = dup;
        rec.message = msg;
        todo &= ~ERAkeep;
    }
    if (todo & ERAprint) {
        writeLine(stderr, kind, msg, file, line);
        if ((kind == ERsystem || kind == ERresource) && sysErr != 0)
            std::fprintf(stderr, ": %s\n", std::strerror(sysErr));
        else
            std::fputc('\n', stderr);
        if (std::fflush(stderr) == 0) {
            todo &= ~ERAprint;
            // When the log is standard error itself, the line just printed also counts as logged,
            // which avoids writing it twice.
            if (st.log == stderr) todo &= ~ERAlog;
        }
    }
    if ((todo & ERAlog) && st.log) {
        writeLine(st.log, kind, msg, file, line);
        std::fputc('\n', st.log);
        if (std::fflush(st.log) == 0) todo &= ~ERAlog;
    }
    if ((todo & ERAhook) && st.message && st.message(msg)) todo &= ~ERAhook;
    // The default hook does not return; only a replaced one lets the call go on to the exit step
    // and the result.
    if ((todo & ERAabort) && st.abortHook) {
        st.abortHook();
        todo &= ~ERAabort;
    }
    if ((todo & ERAexit) && st.exitHook) {
        st.exitHook(1);
        todo &= ~ERAexit;
    }
    rec.result = st.actions[kind] & ~todo & ~filtered; // suppressed actions were not performed
    return rec.result;
}

// Each call overwrites the text of the one before, since all of them share errBuf.
const char* PformatMsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(errBuf, sizeof errBuf, fmt, ap);
    va_end(ap);
    return errBuf;
}

const char* PerrorKindName(int kind) {
    return (kind >= 0 && kind < NKINDS) ? kindName[kind] : kindName[ERnone];
}

int PgetErrorActions(int kind) { return (kind >= 0 && kind < NKINDS) ? state().actions[kind] : 0; }

void PsetErrorActions(int kind, int actions) {
    if (kind >= 0 && kind < NKINDS) state().actions[kind] = actions;
}

int PworstKind() { return state().worst; }

unsigned long PfailureCount() {
    return state().failures;
}

const ErrorRecord* PlastReport(int kind) {
    return (kind >= 0 && kind < NKINDS) ? &state().last[kind] : nullptr;
}

void PsetErrorFilter(ErrorFilterHook hook) { state().filter = hook; }
void PsetMessageHook(ErrorMessageHook hook) { state().message = hook; }
void PsetErrorLog(FILE* log) { state().log = log; }
void PsetExitHook(ErrorExitHook hook) { state().exitHook = hook; }
void PsetAbortHook(ErrorAbortHook hook) { state().abortHook = hook; }

void PresetErrorState() {
    ReportState& st = state();
    // The copies are freed first because ReportState has no destructor and the assignment below
    // would lose their pointers.
    for (char*& c : st.copy) {
        std::free(c);
        c = nullptr;
    }
    st = ReportState();
}
