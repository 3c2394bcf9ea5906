// libjpeg's error manager as the codec uses it (messages formatted into one shared buffer, errors
// jumping back to the caller), and the stdio destination of the writers.
#include "jhcodec.h"

#include <csetjmp>
#include <cstring>

char jhMessage[JMSG_LENGTH_MAX];

namespace {

const char* const addonMessages[] = {
    "JPEG-HDR header values out of range: read as an ordinary JPEG",
    nullptr,
};

void outputMessage(j_common_ptr cinfo) { (*cinfo->err->format_message)(cinfo, jhMessage); }

[[noreturn]] void errorExit(j_common_ptr cinfo) {
    (*cinfo->err->output_message)(cinfo);
    longjmp(static_cast<JHErrorJump*>(cinfo->client_data)->env, 1);
}

// Warnings are shown (formatted) while fewer than 13 were counted; a corrupt-data warning is
// remembered for the caller and suppresses the later ones.
void emitMessage(j_common_ptr cinfo, int level) {
    jpeg_error_mgr* err = cinfo->err;
    if (level < 0) {
        if (err->num_warnings < 13) (*err->output_message)(cinfo);
        const int code = err->msg_code;
        if (code == JWRN_HIT_MARKER || code == JWRN_HUFF_BAD_CODE || code == JWRN_JPEG_EOF) {
            if (cinfo->client_data) static_cast<JHErrorJump*>(cinfo->client_data)->warning = code;
            err->num_warnings = 12;
        }
        err->num_warnings++;
    } else if (err->num_warnings == 0 && err->trace_level >= level) {
        (*err->output_message)(cinfo);
    }
}

constexpr size_t DEST_BLOCK = 4096;

struct StdioDest {
    jpeg_destination_mgr pub;
    FILE* fp;
    JOCTET buf[DEST_BLOCK];
};

void initDest(j_compress_ptr cinfo) {
    StdioDest* d = reinterpret_cast<StdioDest*>(cinfo->dest);
    d->pub.next_output_byte = d->buf;
    d->pub.free_in_buffer = DEST_BLOCK;
}

boolean emptyDest(j_compress_ptr cinfo) {
    StdioDest* d = reinterpret_cast<StdioDest*>(cinfo->dest);
    if (std::fwrite(d->buf, 1, DEST_BLOCK, d->fp) != DEST_BLOCK || std::ferror(d->fp))
        ERREXIT(cinfo, JERR_FILE_WRITE);
    d->pub.next_output_byte = d->buf;
    d->pub.free_in_buffer = DEST_BLOCK;
    return TRUE;
}

void termDest(j_compress_ptr cinfo) {
    StdioDest* d = reinterpret_cast<StdioDest*>(cinfo->dest);
    const size_t n = DEST_BLOCK - d->pub.free_in_buffer;
    if (n > 0 && std::fwrite(d->buf, 1, n, d->fp) != n) ERREXIT(cinfo, JERR_FILE_WRITE);
    std::fflush(d->fp);
    if (std::ferror(d->fp)) ERREXIT(cinfo, JERR_FILE_WRITE);
}

} // namespace

jpeg_error_mgr* jhStdError(jpeg_error_mgr* err) {
    jpeg_std_error(err);
    err->error_exit = errorExit;
    err->emit_message = emitMessage;
    err->output_message = outputMessage;
    err->addon_message_table = addonMessages;
    err->first_addon_message = JHWRN_BAD_HEADER;
    err->last_addon_message = JHWRN_BAD_HEADER;
    return err;
}

void jhStdioDest(j_compress_ptr cinfo, FILE* fp) {
    // The block lives in libjpeg's permanent pool, released with the object.
    if (!cinfo->dest)
        cinfo->dest = static_cast<jpeg_destination_mgr*>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(StdioDest)));
    StdioDest* d = reinterpret_cast<StdioDest*>(cinfo->dest);
    d->pub.init_destination = initDest;
    d->pub.empty_output_buffer = emptyDest;
    d->pub.term_destination = termDest;
    d->fp = fp;
}
