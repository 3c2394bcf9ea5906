// Radiance picture headers: text lines up to an empty line, the magic line, FORMAT= and the
// capture-date lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Header lines are read in pieces of at most this many characters (terminator included).
constexpr int RAD_HEADER_LINE = 2048;
// Room for a FORMAT= value and its terminator.
constexpr int RAD_FORMAT_SIZE = 64;

// Called for every header line but the empty one that ends the header; returns 0 or 1 to
// count the line, or a negative value to abort.
using RadLineHandler = int (*)(const char* line, void* userData);

// Read header lines up to and including the empty line; the sum of the handler's results, or -1
// when the stream does not start with a printable character, ends before the empty line, or the
// handler aborts. Lines longer than the buffer reach the handler in pieces.
int radReadHeader(FILE* fp, RadLineHandler handler, void* userData);

// "#?" id and a newline.
void radWriteMagic(FILE* fp, const char* id);
// True when line starts with "#?"; the id (up to the first white space) goes to idOut, which
// holds idSize bytes, when given.
bool radIsMagic(const char* line, char* idOut = nullptr, size_t idSize = 0);

// True when line is "FORMAT=" with a non-empty value; the value (up to the first white space, at
// most RAD_FORMAT_SIZE - 1 characters) goes to valueOut when given.
bool radFormatValue(const char* line, char* valueOut);
// "FORMAT=" value and a newline.
void radWriteFormat(FILE* fp, const char* value);

// True for "CAPDATE=" (local time) and "GMT=" (UTC) lines whose value scans as
// year:month:day hour:minute:second; timeOut receives the time in seconds since 1970 (-1 when
// it cannot be represented).
bool radIsCapDate(const char* line, int64_t* timeOut);
bool radIsGmt(const char* line, int64_t* timeOut);

// The six fields of a date value after a "CAPDATE=" or "GMT=" prefix (white space skipped):
// the start of the value, or null when it does not scan.
const char* radDateValue(const char* line, const char* prefix, int fields[6]);
