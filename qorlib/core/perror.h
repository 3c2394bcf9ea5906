// Reports: one function through which all of lumatic reports errors, warnings and progress.
#pragma once

#include <cstdio>

// Report kinds, most severe first.
enum {
    ERassert = 0, // internal consistency check failed: ends the program through abort
    ERmemory,     // out of memory: ends the program with status 1
    ERsystem,     // system call failed
    ERparameter,  // bad parameter from the caller
    ERresource,   // file or other resource unavailable
    ERdata,       // bad data in a file
    ERinput,      // bad user input
    ERwarning,
    ERinfo,
    ERtrace,
    ERnone // nothing happens
};

// Action bits, one set per kind.
enum {
    ERAkeep = 0x01,  // keep a private copy of the message as the kind's last message
    ERAlog = 0x02,   // append to the log stream, if set
    ERAprint = 0x04, // print on standard error
    ERAhook = 0x08,  // pass to the message hook, if set
    ERAexit = 0x10,  // call the exit hook with status 1
    ERAabort = 0x20  // call the abort hook
};

// What is remembered of the last report of one kind.
struct ErrorRecord {
    const char* message; // private copy, or the caller's pointer when no copy could be made
    const char* file;    // source file without directory, or null
    int line;
    int actions; // action set of the last report before it was carried out
    int result;  // actions carried out by the last report
};

// Shared buffer in which callers format messages before passing them to Perror.
// Always format into it with a bounded formatter (snprintf or PformatMsg).
constexpr int ERR_BUF_SIZE = 1024;
extern char errBuf[ERR_BUF_SIZE];

// Report one message of the given kind; file and line name the caller (file may be null).
// Returns the set of actions carried out.
int Perror(int kind, const char* msg, const char* file, int line);

// Format into errBuf, cutting what does not fit; returns errBuf.
const char* PformatMsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Name of a report kind as printed ("data", "warning", ...); "none" outside 0..9.
const char* PerrorKindName(int kind);

// The action table.
int PgetErrorActions(int kind);
void PsetErrorActions(int kind, int actions);

// The lowest kind reported so far (ERnone when nothing was reported).
int PworstKind();

// Number of failure reports (kinds ERassert to ERinput) so far: a caller that compares it before
// and after a call learns whether the callee reported its own failure.
unsigned long PfailureCount();

// The last report of a kind, or null for a kind outside 0..9.
const ErrorRecord* PlastReport(int kind);

// Hooks; none is set by the program itself. A null argument removes the hook.
using ErrorFilterHook = int (*)(int kind, const char* msg, const char* file, int line);
using ErrorMessageHook = int (*)(const char* msg);
using ErrorExitHook = void (*)(int status);
using ErrorAbortHook = void (*)();
void PsetErrorFilter(ErrorFilterHook hook); // returns action bits to suppress
void PsetMessageHook(ErrorMessageHook hook); // nonzero result: message handled
void PsetErrorLog(FILE* log);
void PsetExitHook(ErrorExitHook hook);   // default: exit
void PsetAbortHook(ErrorAbortHook hook); // default: abort

// Restore the initial reporting state (action table, hooks, last reports, worst kind).
void PresetErrorState();

// Report from the calling source line.
#define PERROR(kind, msg) Perror((kind), (msg), __FILE__, __LINE__)

// Internal consistency check: reports the failed expression as an assertion, which ends the program.
#define Passert(expr)                                                                              \
    ((expr) ? (void)0                                                                              \
            : (void)Perror(ERassert, PformatMsg("assertion failed ! (%s)", #expr), __FILE__,       \
                           __LINE__))
