// libtiff's message handlers: one shared text, an error replacing any warning before it.
#include "ptiffmsg.h"

#include <cstdio>
#include <cstring>
#include <tiffio.h>

namespace {

char tiffMsg[TIFF_MSG_SIZE];
bool tiffMsgIsError = false; // the text holds an error, which warnings do not replace

// Format "module: " + lead + message into the shared text.
void storeMessage(const char* module, const char* lead, const char* fmt, va_list ap) {
    char text[TIFF_MSG_SIZE];
    int n = module ? std::snprintf(text, sizeof text, "%s: %s", module, lead)
                   : std::snprintf(text, sizeof text, "%s", lead);
    if (n < 0) n = 0;
    if (n < TIFF_MSG_SIZE - 1) std::vsnprintf(text + n, sizeof text - n, fmt, ap);
    std::memcpy(tiffMsg, text, sizeof tiffMsg);
}

} // namespace

void TWerrorHandler(const char* module, const char* fmt, va_list ap) {
    storeMessage(module, "", fmt, ap);
    tiffMsgIsError = true;
}

void TWwarningHandler(const char* module, const char* fmt, va_list ap) {
    if (tiffMsgIsError) return;
    storeMessage(module, "Warning, ", fmt, ap);
}

void TWinstallHandlers() {
    TIFFSetErrorHandler(TWerrorHandler);
    TIFFSetWarningHandler(TWwarningHandler);
    tiffMsg[0] = '\0';
    tiffMsgIsError = false;
}

const char* TWlibtiffMessage() {
    return tiffMsg;
}
