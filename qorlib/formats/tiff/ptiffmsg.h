// libtiff's process-wide error and warning handlers, shared by the TIFF reader and writer: each
// message is formatted with a bounded formatter into one shared text that the caller reports.
#pragma once

#include <cstdarg>

// Size of the shared libtiff message text, terminator included.
constexpr int TIFF_MSG_SIZE = 1024;
// Install the two handlers below as libtiff's process-wide handlers and clear the message.
void TWinstallHandlers();
// The last libtiff message since the handlers were installed ("" when none). An error replaces
// what is there; a warning is kept only while no error is.
const char* TWlibtiffMessage();
// Format an error as "module: message" (without a module: the message alone).
void TWerrorHandler(const char* module, const char* fmt, va_list ap);
// Format a warning as "module: Warning, message".
void TWwarningHandler(const char* module, const char* fmt, va_list ap);
