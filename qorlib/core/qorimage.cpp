// The QorImage class, the writer registry and the writing protocol.
#include "qorimage.h"

#include "pconvolve.h"
#include "pdilate.h"
#include "scoped.h"
#include "picolor.h"
#include "piresamp.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <new>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Holds an image as a descriptor, an optional private color space and optional metadata, and
// derives its state from which fields are set: color space, then size, then pixels, then the lock.
// Operations that replace pixels first move a color space stored inside the pixel block out of it,
// build the result in new storage and swap it in, so a failed step leaves the old picture in
// place. Output goes from the file suffix to a registered writer, which fills a temporary file
// that is renamed over the target once the writer succeeds. Signal handling around that file
// removes it when the process is terminated midway.
int QorImage::defaultFlags = QIFencodingAware;

namespace {

// A color space can sit at the start of a pixel block's data, so it is enough to test the first
// sizeof(ImgColorSpace) bytes. Such a descriptor dies with the block.
bool pointsInto(const void* p, const MemObject* block) {
    if (!block || !p) return false;
    const uint8_t* data = PmemData(block);
    const uint8_t* q = static_cast<const uint8_t*>(p);
    return q >= data && q < data + sizeof(ImgColorSpace);
}

} // namespace

// ---------------------------------------------------------------- set-up

QorImage::QorImage() : flags((int16_t)defaultFlags) {}

// The result of Init is not passed on here; the caller learns from Status() how far the set-up
// got.
QorImage::QorImage(int width, int height, const ImgColorSpace* cs, int mode)
    : flags((int16_t)defaultFlags) {
    Init(width, height, cs, mode);
}

// The pixels are linked, not copied. A color space that is neither permanent nor inside the shared
// block belongs to the foreign image, so it is copied to outlast that image. The lock value -1
// marks borrowed pixels, which SetLock(0) frees for writing once nobody else refers to the block.
QorImage::QorImage(const ImgStruct* foreign) : flags((int16_t)defaultFlags) {
    if (!foreign || !PlinkSubimage(&img, foreign, nullptr)) return;
    if (img.csp && !img.csp->permanent && !pointsInto(img.csp, img.mbase)) SetCS(img.csp);
    locked = -1;
}

// Drops this image's hold on the pixel block; the private color space and the metadata go with
// their own smart pointers.
QorImage::~QorImage() { PfreeImage(&img); }

// The tests run from the least set-up state to the most, so the first missing part names the
// state. A nonzero lock, whether 1 or -1, reads as PICread.
int QorImage::Status() const {
    if (!img.csp) return PICvoid;
    if (img.xres <= 0 || img.yres <= 0) return PICcs;
    if (!img.img) return PICsize;
    return locked ? PICread : PICwrite;
}

// Make sure the descriptor does not live inside the pixel block, which is about to go.
void QorImage::keepPrivateCS() {
    // SetCS copies the descriptor into csCopy and points img.csp there. This has to happen before
    // the block is freed or rewritten, or img.csp would point at dead or overwritten memory.
    if (img.csp && pointsInto(img.csp, img.mbase)) SetCS(img.csp);
}

// Gives up the pixels but keeps size, color space and metadata, which leaves a sized image in
// state PICsize. A borrowed block's lock ends with it.
void QorImage::releasePixels() {
    keepPrivateCS();
    PfreeImage(&img);
    img.rowsize = 0;
    locked = 0;
}

// img is cleared before csCopy is released, so img.csp does not point at a freed descriptor in
// between.
void QorImage::reset() {
    PfreeImage(&img);
    img = ImgStruct{};
    csCopy.reset();
    ClearInfo();
    locked = 0;
}

bool QorImage::Init(int width, int height, const ImgColorSpace* cs, int mode) {
    if (mode == PICvoid) {
        PERROR(ERparameter, "Illegal call to QorImage::Init(...PICvoid)");
        return false;
    }
    // The caller may pass this image's own color space. A full reset would destroy it before it
    // could be used, so the pixels and size alone are dropped. Dropping them can move the
    // descriptor out of the block, which is why the steps below read img.csp and not cs.
    if (cs && cs == img.csp) {
        Init(PICcs);
    } else {
        reset();
        if (!cs) return false;
        // An odd mode takes a private copy of a color space that is not permanent; an even mode
        // stores the caller's pointer, which must then stay valid for as long as this image uses
        // it.
        if (mode & 1) {
            if (!SetCS(cs)) return false;
        } else {
            img.csp = cs;
        }
    }
    if (mode == PICcs) return true;
    if (width <= 0 || height <= 0) return false;
    // Rows are addressed with 32 bits.
    const int64_t row = ProwSize(width, img.csp);
    // A negative row size means overflow when the pixel size is known. With no known pixel size
    // the row size cannot be worked out, and PICsize then records it as 0.
    if (row < 0 && PpixelSize(img.csp) > 0) {
        PERROR(ERparameter, PformatMsg("%dx%d image too big for address space", width, height));
        return false;
    }
    img.xres = width;
    img.yres = height;
    if (mode == PICsize) {
        img.rowsize = (int32_t)std::max<int64_t>(row, 0);
        return true;
    }
    return Init(mode);
}

// Brings the image to the given state from the color space and size it already has. Unlocked
// pixels are reused with their contents, so a caller that wants a blank image asks for PICzero.
bool QorImage::Init(int mode) {
    if (mode == PICread) {
        PERROR(ERparameter, "Illegal call to QorImage::Init(PICread)");
        mode = PICvoid;
    }
    // Existing pixels survive when they can be unlocked and an even mode other than PICvoid is
    // wanted. Otherwise they are let go: borrowed pixels that someone else still shares fail
    // SetLock(0), so this image drops its link and gets its own block below.
    if (!(SetLock(0) && mode % 2 == 0 && mode != PICvoid)) {
        if (mode == PICvoid) {
            reset();
            return true;
        }
        releasePixels();
        ClearInfo();
        if (mode == PICcs) {
            img.xres = img.yres = 0;
            img.rowsize = 0;
        }
        // An odd mode needs no pixels, so the work is done and the result tells whether the
        // remaining fields amount to that state.
        if (mode & 1) return Status() == mode;
    }
    if (!img.csp || img.xres <= 0 || img.yres <= 0) return false;
    if (!img.img && !PnewImage(&img, 0)) return false;
    locked = 0;
    if (mode == PICzero) {
        // In a log encoding zero samples do not stand for black, hence the message. QIFstrict
        // raises its level, but the pixels are cleared in both cases.
        if ((flags & QIFencodingAware) && PisLogEncoded(img.csp))
            PERROR((flags & QIFstrict) ? ERparameter : ERwarning, "Setting log image to zeroes");
        PfillImage(&img, nullptr);
    }
    return true;
}

// Changes the description of the samples without converting them; ConvertCS is the method that
// changes the pixels. A permanent color space is shared by pointer, another one is copied into
// csCopy.
bool QorImage::SetCS(const ImgColorSpace* cs) {
    if (!cs) return false;
    // With pixels present, a new sample type or component count would make the same bytes be read
    // with the wrong layout, so both must match.
    if (img.img && (cs->dtype != img.csp->dtype || PnComponents(cs) != PnComponents(img.csp)))
        return false;
    if (cs->permanent) {
        img.csp = cs;
        return true;
    }
    // The descriptor is already the private copy: pointing at it is enough, and it need not be
    // copied onto itself.
    if (cs == csCopy.get()) {
        img.csp = cs;
        return true;
    }
    // The copy's storage is made once and overwritten by later calls, so its address stays the
    // same until reset().
    if (!csCopy) {
        csCopy.reset(new (std::nothrow) ImgColorSpace);
        if (!csCopy) {
            PERROR(ERmemory, "Out of memory in QorImage::SetCS()");
            return false;
        }
    }
    *csCopy = PcopyColorSpace(*cs);
    img.csp = csCopy.get();
    return true;
}

// Without pixels there is nothing to lock, so only a request to unlock succeeds.
bool QorImage::SetLock(int value) {
    if (!img.img) return value == 0;
    // Borrowed pixels with another holder, or with no counted block at all, cannot be made
    // writable. With nrefs at 2, SetLock(0) returns false and SetLock(1) returns true without a
    // change; once nrefs falls to 1, both take effect.
    if (locked == -1 && !(img.mbase && img.mbase->nrefs < 2)) return value != 0;
    locked = (int16_t)value;
    return true;
}

// Without pixels a leftover lock means nothing and is cleared, so that a caller can fill in the
// descriptor. With locked pixels the result is null.
ImgStruct* QorImage::GetImgW() {
    if (!img.img) {
        locked = 0;
        return &img;
    }
    return locked ? nullptr : &img;
}

// y counts picture rows from the top. PpixelAddr applies the sign of rowsize, so this also holds
// for an image that Reorient flipped by negating it.
const uint8_t* QorImage::GetRow(int y) const {
    if (!img.img || y < 0 || y >= img.yres) return nullptr;
    return PpixelAddr(&img, 0, y);
}

// The cast is sound because the lock was checked first; an empty image or a row out of range still
// gives null from GetRow.
uint8_t* QorImage::GetRowW(int y) {
    if (locked) return nullptr;
    return const_cast<uint8_t*>(GetRow(y));
}

// The cast is made when typed() accepts the sample type. A mismatch gives null just as a bad row
// number does, so callers test one pointer for both.
const uint16_t* QorImage::GetRowS(int y) const {
    return typed(IDTushort) ? reinterpret_cast<const uint16_t*>(GetRow(y)) : nullptr;
}
const float* QorImage::GetRowF(int y) const {
    return typed(IDTfloat) ? reinterpret_cast<const float*>(GetRow(y)) : nullptr;
}
// The writable forms add the lock test of GetRowW to the type test, so null can also mean a locked
// image.
uint16_t* QorImage::GetRowWS(int y) {
    return typed(IDTushort) ? reinterpret_cast<uint16_t*>(GetRowW(y)) : nullptr;
}
float* QorImage::GetRowWF(int y) {
    return typed(IDTfloat) ? reinterpret_cast<float*>(GetRowW(y)) : nullptr;
}

// ---------------------------------------------------------------- metadata

ImgInfo* QorImage::GetInfo(uint32_t add) {
    // The record is made on first use from the defaults. The bits in add are set at once, which
    // declares those fields valid, so the caller has to fill them in.
    if (!info) {
        info.reset(new (std::nothrow) ImgInfo);
        if (!info) {
            PERROR(ERmemory, "Out of memory in QorImage::GetInfo()");
            return nullptr;
        }
        *info = defImgInfo;
    }
    info->flags |= add;
    return info.get();
}

// A record with no flag set counts as no metadata. With several bits in want, each of them must be
// set.
const ImgInfo* QorImage::HasInfo(uint32_t want) const {
    if (!info || !info->flags || (info->flags & want) != want) return nullptr;
    return info.get();
}

// The target is filled in either case, with defaults when there is no record; the result says
// whether a field in it is valid.
bool QorImage::CopyInfo(ImgInfo* target) const {
    if (!target) return false;
    *target = info ? *info : defImgInfo;
    return target->flags != 0;
}

void QorImage::ClearInfo() { info.reset(); }

// Scale the resolution-dependent metadata after a size change.
void QorImage::scaleInfo(int newWidth, int oldWidth, int newHeight, int oldHeight, bool allCrop) {
    // With allCrop the width ratio serves both directions and the heights are not read, so callers
    // may pass 0 for them.
    if (!info || oldWidth <= 0 || (!allCrop && oldHeight <= 0)) return;
    const double fx = (double)newWidth / oldWidth;
    const double fy = allCrop ? fx : (double)newHeight / oldHeight;
    // The same width now holds fx times as many pixels, so the density grows by fx.
    if (info->flags & IIFhdensity) info->hdensity = (float)(info->hdensity * fx);
    if (info->flags & IIFcrop) {
        ImgRect& c = info->crop;
        // Adding 0.5 before the cast rounds coordinates that are not negative to the nearest
        // pixel. Going from 4000 to 1000 columns, edges 1001 and 3003 become 250.25 and 750.75,
        // stored as 250 and 751.
        c.xleft = (int)(c.xleft * fx + 0.5);
        c.xright = (int)(c.xright * fx + 0.5);
        c.ytop = (int)(c.ytop * fy + 0.5);
        c.ybottom = (int)(c.ybottom * fy + 0.5);
    }
}

// ---------------------------------------------------------------- filling

bool QorImage::Load(const char* path, bool quiet) {
    // The reader belongs to this call and is released on return, whether or not the load succeeds.
    if (!path || !*path) return false;
    const ReaderPtr r(PopenImageR(path, quiet, nullptr));
    return r && Load(r.get(), quiet);
}

bool QorImage::Load(ImgReader* r, bool quiet) { return Load(r, nullptr, nullptr, quiet); }

// samples, when given, overrides the encoding the reader states for its file, and readerInfo
// replaces the metadata the reader would supply. Both may be null.
bool QorImage::Load(ImgReader* r, const ImgColorSpace* samples, const ImgInfo* readerInfo,
                    bool quiet) {
    if (!r) return false;
    // While it renders, the reader takes its samples to be in the given encoding; afterwards it
    // describes its file again.
    struct NativeCS {
        ImgReader* r;
        ImgColorSpace cs;
        // Runs on each return path below, so a failed load also leaves the reader describing its
        // own file.
        ~NativeCS() { r->cs = cs; }
    } native{r, r->cs};
    if (samples) {
        // Only the interpretation of the samples may change: the reader still delivers the same
        // pixel type, so the two descriptors must agree on it.
        if (!PmatchColorSpace(samples, &r->cs, PCMtype)) {
            PERROR(ERparameter,
                   PformatMsg("Samples of '%s' cannot be read as another pixel type", r->file));
            return false;
        }
        r->cs = PcopyColorSpace(*samples);
    }
    // What the image already has decides what comes from the file. An empty image takes size and
    // color space, one with a color space takes the size, and one with a size or writable pixels
    // keeps both and has the picture rendered to fit.
    switch (Status()) {
    case PICvoid:
        if (!Init(r->xres, r->yres, &r->cs, PICsize)) return false;
        break;
    case PICcs:
        if (!Init(r->xres, r->yres, img.csp, PICsize)) return false;
        break;
    case PICread:
        PERROR(ERparameter, PformatMsg("Cannot load '%s' into locked image", r->file));
        return false;
    default: break;
    }
    ClearInfo();
    // The descriptor must not depend on the old pixel block while the renderer works on the image.
    keepPrivateCS();
    PERROR(ERtrace, PformatMsg("Reading image '%s'", r->file));
    if (!PrenderImageR(&img, r, quiet)) {
        locked = 0;
        return false;
    }
    locked = 0;
    // Metadata follows the pixels, since ClearInfo above removed the old record. A record in which
    // no flag is set is dropped again, so HasInfo and info agree.
    if (readerInfo || r->kind->IRgetInfo) {
        ImgInfo* inf = GetInfo();
        if (inf && readerInfo) *inf = *readerInfo;
        if (inf && (readerInfo || r->kind->IRgetInfo(r, inf) == IREnone) && inf->flags) {
            // The metadata describes the file at its own size, so it is scaled when the image was
            // rendered at another one.
            if (img.xres != r->xres || img.yres != r->yres)
                scaleInfo(img.xres, r->xres, img.yres, r->yres, false);
        } else {
            ClearInfo();
        }
    }
    return true;
}

// Renders src into this image's size and color space, taking from src what this image lacks.
// Loading an image into itself changes nothing and succeeds.
bool QorImage::Load(const QorImage& src) {
    if (!src.img.img) return false;
    if (&src == this) return true;
    switch (Status()) {
    case PICvoid:
        if (!Init(src.img.xres, src.img.yres, src.img.csp, PICsize)) return false;
        break;
    case PICcs:
        if (!Init(src.img.xres, src.img.yres, img.csp, PICsize)) return false;
        break;
    case PICread: PERROR(ERparameter, "Cannot load image into locked destination"); return false;
    default: break;
    }
    ClearInfo();
    keepPrivateCS();
    if (!PrenderImage(&img, &src.img)) {
        locked = 0;
        return false;
    }
    locked = 0;
    if (src.HasInfo()) {
        GetInfo();
        *info = *src.info;
        // Passing allCrop applies the width ratio in both directions, so the heights are given as
        // 0.
        if (img.xres != src.img.xres) scaleInfo(img.xres, src.img.xres, 0, 0, true);
    }
    return true;
}

// Makes this image a view of src's pixels, or of a part of them, without copying. What it held
// before is dropped first, even if the link then fails.
bool QorImage::Link(const QorImage* src, const ImgRect* rect) {
    if (src == this) return rect == nullptr;
    Init(PICvoid);
    if (!src || !src->img.img) return false;
    // A rectangle that covers the whole source counts as none, so the metadata cleared for a real
    // cut is kept.
    if (rect && rect->xleft <= 0 && rect->ytop <= 0 && rect->xright >= src->img.xres &&
        rect->ybottom >= src->img.yres)
        rect = nullptr;
    if (!PlinkSubimage(&img, &src->img, rect)) {
        img = ImgStruct{};
        return false;
    }
    if (img.csp == src->csCopy.get()) {
        img.csp = nullptr;
        SetCS(src->csCopy.get());
    }
    if (src->HasInfo()) {
        GetInfo();
        *info = *src->info;
        // Crop and view angles describe the full frame and would be wrong for a part of it.
        if (rect) info->flags &= ~(IIFcrop | IIFview | IIFhvangle);
    }
    // The link takes over the source's lock, so a link to a writable image can write to the shared
    // pixels and one to a locked image cannot.
    locked = src->locked;
    flags = src->flags;
    return true;
}

bool QorImage::TakeImage(QorImage& src) {
    Init(PICvoid);
    if (&src == this || src.locked || !src.img.img) return false;
    // The descriptor is copied as it stands and the pixel block changes hands without a new
    // reference; clearing the source's pointers below keeps the block from being released twice. A
    // color space in src's private copy is copied, because src keeps that object.
    img = src.img;
    if (img.csp == src.csCopy.get()) SetCS(src.csCopy.get());
    info = std::move(src.info);
    // The source keeps a private descriptor and no pixels.
    if (pointsInto(src.img.csp, src.img.mbase)) src.SetCS(src.img.csp);
    src.img.img = nullptr;
    src.img.mbase = nullptr;
    src.img.rowsize = 0;
    return true;
}

// Runs op from the current pixels into a new image of the same size and color space. out starts
// without pixels. When op fails, the old pixels stay and ScopedImage discards whatever was built.
template <class Op> bool QorImage::intoFresh(Op op) {
    // out borrows img.csp, which must therefore outlive the pixel block that replacePixels frees.
    keepPrivateCS();
    ScopedImage out(img.xres, img.yres, img.csp);
    if (!op(&out.im, &img)) return false;
    replacePixels(out.im);
    return true;
}

// Ownership passes from fresh to this image. fresh is emptied so that the ScopedImage it comes
// from has nothing left to free.
void QorImage::replacePixels(ImgStruct& fresh) {
    releasePixels();
    img = fresh;
    fresh = ImgStruct{};
    locked = 0;
}

// what is the message for an image without pixels; a locked image has a fixed message. Editing
// methods call this before they touch anything.
bool QorImage::writable(const char* what) {
    if (!img.img) {
        PERROR(ERparameter, what);
        return false;
    }
    if (locked) {
        PERROR(ERparameter, "Cannot operate on locked image");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- writing

bool QorImage::Write(const char* path, int quality) const {
    return PwriteImage(path, GetImg(), info.get(), quality) > 0;
}

namespace {

// The extra entry stays null even when the table is full, so loops can run to the null without a
// count.
const ImgWriter* writers[MAX_IMAGE_WRITERS + 1]; // null-terminated

} // namespace

// Registering the same writer twice succeeds without a second entry, so modules may register
// themselves repeatedly. The writer is kept by pointer and must stay valid.
bool PregisterWriter(const ImgWriter* writer) {
    if (!writer) return false;
    int i = 0;
    for (; writers[i]; i++)
        if (writers[i] == writer) return true;
    if (i >= MAX_IMAGE_WRITERS) {
        PERROR(ERparameter, "Too many image writers");
        return false;
    }
    writers[i] = writer;
    return true;
}

// Case does not matter, and a registered suffix wins over an alias.
const ImgWriter* PfindWriter(const char* suffix) {
    if (!suffix) return nullptr;
    for (int i = 0; writers[i]; i++)
        if (strcasecmp(writers[i]->suffix, suffix) == 0) return writers[i];
    // Other names of the same formats, which users type for output as they do for input.
    static const char* const aliases[][2] = {{"tiff", "tif"}, {"jpeg", "jpg"}, {"pic", "hdr"}};
    // For "TIFF" without a writer of that name this looks up "tif". The recursion goes one level
    // deep, since no right-hand name appears on the left.
    for (const auto& a : aliases)
        if (strcasecmp(a[0], suffix) == 0) return PfindWriter(a[1]);
    return nullptr;
}

// Returns the writer's positive result, or 0 on failure. Suffix, writer and color space are
// checked before the output is opened, so those failures leave the target file untouched.
long PwriteImage(const char* path, const ImgStruct* im, const ImgInfo* info, int quality) {
    if (!path || !*path || !im || !im->img || !im->csp) return 0;
    const char* suffix = Psuffix(path);
    if (!suffix) {
        PERROR(ERparameter, PformatMsg("Missing suffix for image file '%s'", path));
        return 0;
    }
    const ImgWriter* w = PfindWriter(suffix);
    if (!w) {
        PERROR(ERparameter, PformatMsg("Unknown image suffix '%s'", suffix));
        return 0;
    }
    auto wb = std::make_unique<ImgWriteBuf>();
    wb->xres = im->xres;
    wb->yres = im->yres;
    wb->rowsize = im->rowsize;
    wb->pixAspect = 1.f;
    wb->csp = im->csp;
    wb->img = im->img;
    wb->info = info ? *info : defImgInfo;
    wb->outName = path;
    // A quality from 0 to 100 overrides the metadata and is stored there for the writer. Otherwise
    // the stored value counts, or -1 when none is set: with 75 stored, an argument of -1 gives 75
    // and an argument of 90 gives 90.
    if (quality >= 0 && quality <= 100) {
        wb->info.quality = quality;
        wb->info.flags |= IIFquality;
    } else {
        quality = (wb->info.flags & IIFquality) ? wb->info.quality : -1;
    }
    const char* desc = w->IWdescribe(im->csp, quality);
    if (!desc) {
        PERROR(ERparameter, PformatMsg("Unsupported color space for %s output", w->suffix));
        return 0;
    }
    PERROR(ERtrace, PformatMsg("Writing %s image '%s'", desc, path));
    // From here until Commit, a return makes the destructor delete the temporary file, so an
    // existing target keeps its contents. A device or pipe is the exception, as it is written
    // directly.
    TempOutput out(path);
    if (!out.Ok()) {
        PERROR(ERresource, PformatMsg("Cannot open '%s' for writing", path));
        return 0;
    }
    // One line per failure: a writer that reported its cause has said it all.
    const unsigned long reported = PfailureCount();
    errno = 0; // so that the report names only a system error of this write
    // The writer opens out.Path(), which may be the temporary name, while wb->outName holds the
    // name the user gave.
    const long result = w->IWwrite(out.Path(), wb.get());
    if (result <= 0) {
        if (PfailureCount() == reported)
            PERROR(ERresource, PformatMsg("Error writing image file '%s'", path));
        return 0;
    }
    if (!out.Commit()) {
        PERROR(ERresource, PformatMsg("Error writing image file '%s'", path));
        return 0;
    }
    return result;
}

// ---------------------------------------------------------------- temporary output files

namespace {

// Temporary files that a terminating signal must remove, kept where a handler may read them.
constexpr int TEMP_SLOTS = 8;
// Fixed arrays, because a signal handler may not allocate memory or rely on a std::string that is
// being changed.
char tempPaths[TEMP_SLOTS][PATH_MAX];
volatile sig_atomic_t tempUsed[TEMP_SLOTS];
constexpr int cleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Remove the registered temporary files, then die of the signal as if it had not been caught
// (the handler was reset on entry; the signal is delivered again on return). Only
// async-signal-safe calls here.
void removeTempsAndDie(int sig) {
    const int saved = errno;
    for (int i = 0; i < TEMP_SLOTS; i++)
        if (tempUsed[i]) unlink(tempPaths[i]);
    errno = saved;
    raise(sig);
}

// Install the handler for each of the signals whose disposition is the default (a signal the
// caller ignores or handles stays as it is; one that was reset gets the handler again).
void installCleanup() {
    for (int sig : cleanupSignals) {
        struct sigaction old;
        // With SA_SIGINFO the handler is stored in the other member, so sa_handler must not be
        // read; such a signal has a handler anyway and is skipped.
        if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
            old.sa_handler != SIG_DFL)
            continue;
        struct sigaction sa {};
        sa.sa_handler = removeTempsAndDie;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        // The other terminating signals wait while the handler runs, so a second one cannot end
        // the process before the files are removed.
        for (int other : cleanupSignals)
            sigaddset(&sa.sa_mask, other);
        sigaction(sig, &sa, nullptr);
    }
}

// The terminating signals held off while the table changes (and while a file is created or
// renamed, so that it is never left unregistered).
class SignalBlock {
  public:
    // A signal that arrives while this object lives stays pending and is delivered when the
    // destructor restores the mask. The old mask is saved, so signals the caller had already
    // blocked remain blocked.
    SignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : cleanupSignals)
            sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~SignalBlock() {
        // Callers return a failure through this destructor and their errno is reported later, so
        // restoring the mask must not change it.
        const int saved = errno;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        errno = saved;
    }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

  private:
    sigset_t old;
};

// Call this with the signals blocked. The result is -1 when the path is too long or the table is
// full; the output still works then, but a signal will not remove its file.
int registerTemp(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < TEMP_SLOTS; i++)
        if (!tempUsed[i]) {
            std::memcpy(tempPaths[i], path.c_str(), path.size() + 1);
            // Set after the path is complete, since the handler reads the path of a slot whose
            // flag is set.
            tempUsed[i] = 1;
            return i;
        }
    return -1;
}

void unregisterTemp(int slot) {
    // Accepts the -1 of a failed registration, so callers need not test the slot first.
    if (slot >= 0 && slot < TEMP_SLOTS) tempUsed[slot] = 0;
}

// The file that path names in the end: symbolic links followed (relative targets taken from
// the link's folder). False with errno set when a link cannot be read or the chain is too long.
bool resolveLinks(const char* path, std::string& out) {
    out = path;
    // The limit ends a chain of links that leads back to itself; it is then reported as ELOOP.
    for (int hops = 0; hops < 40; hops++) {
        struct stat ls;
        // A name that does not exist counts as resolved, so a link to a file not yet made leads to
        // that file being created. Other errors are left for the caller's stat to find.
        if (lstat(out.c_str(), &ls) != 0 || !S_ISLNK(ls.st_mode)) return true;
        char target[PATH_MAX];
        const ssize_t n = readlink(out.c_str(), target, sizeof target);
        if (n < 0) return false;
        // readlink cuts a long target without saying so and adds no terminator, so a completely
        // filled buffer may hold part of a name.
        if ((size_t)n >= sizeof target) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::string next(target, (size_t)n);
        if (next.empty()) {
            errno = ENOENT;
            return false;
        }
        // A relative target is meant from the link's folder: "a/link" pointing to "../b/x.tif"
        // becomes "a/../b/x.tif".
        if (next[0] != '/') {
            const size_t slash = out.rfind('/');
            if (slash != std::string::npos) next = out.substr(0, slash + 1) + next;
        }
        out = next;
    }
    errno = ELOOP;
    return false;
}

// Longest prefix of s of at most n bytes that does not end inside a UTF-8 character.
std::string utf8Prefix(const std::string& s, size_t n) {
    if (n >= s.size()) return s;
    // s[n] is the first byte cut off. While it is a continuation byte the cut lies inside a
    // character and moves back. For the bytes 61 C3 A9 and n = 2, A9 moves the cut to 1, where C3
    // starts a character, so just 61 remains.
    while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80)
        n--;
    return s.substr(0, n);
}

} // namespace

// Opens without truncating and empties the file afterwards when it is a regular file with
// contents. An existing file keeps its mode, including the one TempOutput gave its temporary file.
// On failure errno tells the cause.
FILE* PopenForWriting(const char* path) {
    if (!path) return nullptr;
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_size > 0 && ftruncate(fd, 0) != 0)) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    FILE* fp = fdopen(fd, "wb");
    // A failed fdopen does not take over the descriptor, so it is closed here, with errno kept for
    // the caller.
    if (!fp) {
        const int saved = errno;
        close(fd);
        errno = saved;
    }
    return fp;
}

// Picks the place to write: the target itself for a device or pipe, otherwise a new file beside
// it. On an early return tmp stays empty and, apart from the direct case, Commit then fails.
TempOutput::TempOutput(const char* path) {
    if (!path || !*path) return;
    // Working on the resolved name makes the final rename replace the file a link points to and
    // leaves the link in place.
    if (!resolveLinks(path, dest)) return;
    struct stat st;
    const bool exists = stat(dest.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return; // a name too long, a folder not searchable ...
    if (exists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe cannot be replaced by a file: it is written directly.
        direct = true;
        return;
    }
    const size_t slash = dest.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : dest.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? dest : dest.substr(slash + 1);
    const char* suffix = Psuffix(base.c_str());
    // Hidden, in the target's folder (so the rename stays on one file system), same suffix; cut
    // so that it fits wherever the output's own name fits.
    const int saved = errno;
    long nameMax = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    errno = saved;
    // pathconf gives -1 both for an error and for no limit; NAME_MAX stands in for either.
    if (nameMax <= 0) nameMax = NAME_MAX;
    const std::string mark = ".tmp-XXXXXX";
    // For "photo.tif" the name becomes ".photo.tif.tmp-XXXXXX.tif". The suffix comes last, so code
    // that goes by it still sees the same format.
    std::string tail = suffix ? mark + "." + suffix : mark;
    // A suffix too long to fit beside the mark is dropped, because the mark with its six X
    // characters must stay whole for mkstemps.
    if (1 + tail.size() > (size_t)nameMax) tail = mark;
    // With a limit of 255 and the tail ".tmp-XXXXXX.tif" of 15 bytes, the leading dot leaves 239
    // bytes for the stem.
    const std::string stem = utf8Prefix(base, (size_t)nameMax - 1 - tail.size());
    std::string name = dir + "." + stem + tail;
    const int suffixLen = (int)(tail.size() - mark.size());
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    installCleanup();
    // Held to the end of the constructor, so a signal cannot end the process between the creation
    // of the file and its registration.
    SignalBlock block;
    const int fd = mkstemps(buf.data(), suffixLen);
    if (fd < 0) return;
    slot = registerTemp(buf.data());
    // The finished file gets the owner, group and mode of the file it replaces where the
    // process may give them (the owner first: a change of owner clears set-id bits), otherwise
    // what an ordinary creation would give it.
    mode_t mode;
    if (exists) {
        // Giving a file to another owner usually needs privileges, so the group alone is tried
        // next. Failing both is no error.
        if (fchown(fd, st.st_uid, st.st_gid) != 0 && fchown(fd, (uid_t)-1, st.st_gid) != 0)
            errno = 0; // neither is ours to give: the file stays the process's own
        mode = st.st_mode & 07777;
    } else {
        // The mask can be read only by setting it, so it is put back at once. With a mask of 022
        // the new file gets mode 0644.
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    // mkstemps makes the file accessible to its owner alone, so the mode has to be set explicitly.
    fchmod(fd, mode);
    close(fd);
    // Set last: a name in tmp tells Commit and the destructor that there is a file to rename or
    // remove. The descriptor is closed because writers open the file by its name.
    tmp = buf.data();
}

TempOutput::~TempOutput() {
    // Covers a failed write and a failed Commit alike. File and table entry go while signals are
    // blocked, so the handler does not see one without the other, and errno still names the
    // original failure.
    if (!tmp.empty() && !done) {
        const int saved = errno;
        SignalBlock block;
        unlink(tmp.c_str());
        unregisterTemp(slot);
        errno = saved;
    }
}

// A direct output has nothing to rename. Otherwise this works once, and a second call returns
// false.
bool TempOutput::Commit() {
    if (direct) return done = true;
    if (tmp.empty() || done) return false;
    SignalBlock block;
    // Source and target share a folder, so the rename replaces the old file in one step. When it
    // fails, the temporary file stays registered and the destructor removes it.
    if (std::rename(tmp.c_str(), dest.c_str()) != 0) return false;
    unregisterTemp(slot);
    done = true;
    return true;
}

// ---------------------------------------------------------------- reorientation

namespace {

// Transpose, mirror left-right, mirror top-bottom for codes 1..8.
struct OrientSteps {
    // Read from the new picture back to the old: a new position is first transposed into old
    // coordinates, then mirrored there.
    bool transpose, mirrorX, mirrorY;
};
// Indexed by the code itself; entry 0 is a filler, since codes below 1 are settled before the
// lookup.
const OrientSteps orientSteps[9] = {{false, false, false}, {false, false, false},
                                    {false, true, false},  {false, true, true},
                                    {false, false, true},  {true, false, false},
                                    {true, false, true},   {true, true, true},
                                    {true, true, false}};

} // namespace

// Turns the pixels so that code 1 describes them. A code below 1 takes the orientation from the
// metadata, where a missing one means nothing to do and a bad one gives a warning but no failure.
// force also allows locked or linked pixels, by working on a private copy where needed.
bool QorImage::Reorient(int code, bool force) {
    if (!img.img) return false;
    if (code < 1) {
        if (!info || !(info->flags & IIForientation)) return true;
        code = info->orientation;
        if (code < 1 || code > 8) {
            PERROR(ERwarning, PformatMsg("Bad orientation value %d", code));
            return true;
        }
    }
    if (code == 1) return true;
    if (code > 8) {
        PERROR(ERparameter, PformatMsg("Bad orientation value %d", code));
        return false;
    }
    const int psiz = PpixelSize(img.csp);
    const int64_t rowBytes = (int64_t)psiz * img.xres;
    // A top-bottom flip moves no pixel: the first row becomes the old last one and rowsize changes
    // sign. As the shared pixels are not written, force permits this on a locked image too.
    if (code == 4 && (!locked || force)) {
        // The address of the last row must be taken before rowsize is negated.
        img.img = PpixelAddr(&img, 0, img.yres - 1);
        img.rowsize = -img.rowsize;
        if (info && (info->flags & IIForientation)) info->orientation = 1;
        return true;
    }
    const OrientSteps steps = orientSteps[code];
    // A transposed row must fit the 32-bit rowsize too.
    const int64_t newRow = ProwSize(steps.transpose ? img.yres : img.xres, img.csp);
    if (newRow < 0) {
        PERROR(ERparameter, PformatMsg("%dx%d image too big for address space",
                                       steps.transpose ? img.yres : img.xres,
                                       steps.transpose ? img.xres : img.yres));
        return false;
    }
    if (force) {
        // A block without another holder may be changed in place. A transpose of an image that is
        // not square is marked locked so that it takes the copying branch below; replacePixels
        // then clears the lock.
        if (img.mbase && img.mbase->nrefs < 2) locked = 0;
        if (steps.transpose && img.xres != img.yres) locked = 1;
        if (locked || std::abs((int64_t)img.rowsize) != rowBytes) {
            // A private compact copy to permute.
            ScopedImage copy(img.xres, img.yres, img.csp);
            if (!PnewImage(&copy.im, 0)) return false;
            for (int y = 0; y < img.yres; y++)
                std::memcpy(PpixelAddr(&copy.im, 0, y), PpixelAddr(&img, 0, y), rowBytes);
            replacePixels(copy.im);
        }
    } else if (locked) {
        PERROR(ERparameter, "Reorient called on locked image");
        return false;
    }
    // The permutation treats the pixels as one gapless run. Rows with space between them, as in a
    // linked part of a wider image, would have foreign bytes moved about.
    if (std::abs((int64_t)img.rowsize) != rowBytes) {
        PERROR(ERparameter, "Cannot reorient linked subimage");
        return false;
    }
    // Follow the cycles of the permutation over the memory slots of the pixels. A slot is a
    // position in memory order; with a negative rowsize the old rows run backwards.
    const int W = img.xres, H = img.yres;
    const int newW = steps.transpose ? H : W, newH = steps.transpose ? W : H;
    const int64_t npix = (int64_t)W * H;
    // The lowest address of the pixels, which is the last picture row when the rows run backwards.
    uint8_t* base = img.rowsize < 0 ? PpixelAddr(&img, 0, H - 1) : img.img;
    const bool flipped = img.rowsize < 0;
    // Old slot holding the pixel that new slot s receives.
    auto source = [&](int64_t s) -> int64_t {
        // A 3 x 2 image with code 6 becomes 2 x 3. New slot 0 has X = 0, Y = 0, giving x = 0 and,
        // mirrored, y = 1, so its pixel comes from old slot 1 * 3 + 0 = 3.
        const int64_t X = s % newW, Y = s / newW;
        int64_t x = steps.transpose ? Y : X, y = steps.transpose ? X : Y;
        if (steps.mirrorX) x = W - 1 - x;
        if (steps.mirrorY) y = H - 1 - y;
        if (x < 0 || x >= W || y < 0 || y >= H) return -1;
        // Picture row y lies at row H-1-y in memory when the rows run backwards.
        if (flipped) y = H - 1 - y;
        return y * W + x;
    };
    // One bit per pixel, rounded up to whole 64-bit words: 6 pixels take one word, 65 take two.
    std::vector<uint64_t> visited((size_t)((npix + 63) / 64), 0);
    auto seen = [&](int64_t s) { return (visited[(size_t)(s >> 6)] >> (s & 63)) & 1; };
    auto mark = [&](int64_t s) { visited[(size_t)(s >> 6)] |= (uint64_t)1 << (s & 63); };
    // Holds one pixel, with room for four float samples; a pixel must not be larger than this.
    uint8_t saved[16];
    // Each slot not yet visited starts a new cycle. In the 3 x 2 example slot 0 takes from 3, 3
    // from 1 and 1 from 0, which is one cycle; 2, 4 and 5 form the other.
    for (int64_t start = 0; start < npix; start++) {
        if (seen(start)) continue;
        // The first slot is overwritten at once, so its pixel is kept aside for the slot that
        // closes the cycle.
        std::memcpy(saved, base + start * psiz, psiz);
        int64_t cur = start;
        for (;;) {
            mark(cur);
            const int64_t from = source(cur);
            Passert(from >= 0 && "PpixPos failed!");
            if (from < 0) return false;
            // The wanted pixel was in the starting slot, so it comes from the saved copy. A pixel
            // that stays where it is ends its cycle here on the first pass.
            if (from == start) {
                std::memcpy(base + cur * psiz, saved, psiz);
                break;
            }
            std::memcpy(base + cur * psiz, base + from * psiz, psiz);
            cur = from;
        }
    }
    // The slots were filled in new picture order, so the rows now run forward from the lowest
    // address even if they ran backwards before.
    img.img = base;
    img.xres = newW;
    img.yres = newH;
    img.rowsize = (int32_t)newRow;
    if (info) {
        info->flags |= IIForientation;
        info->orientation = 1;
        if (steps.transpose && (info->flags & IIFhvangle))
            info->hvangle =
                (float)(std::atan(std::tan(info->hvangle * M_PI / 360.) * newH / newW) * 360. /
                        M_PI);
    }
    return true;
}

// ---------------------------------------------------------------- conversion and arithmetic

QorImage& QorImage::ConvertCS(const ImgColorSpace* cs, double multiplier) {
    // Errors are reported and the image is returned unchanged, so calls can be chained.
    if (!cs) return *this;
    const bool unit = multiplier >= 0.999 && multiplier <= 1.001;
    // Without pixels the new color space is simply recorded. There is no sample a multiplier could
    // act on, hence the warning.
    if (!img.img) {
        if (!unit) PERROR(ERwarning, "Cannot apply multiplier to unallocated image");
        SetCS(cs);
        return *this;
    }
    if (locked) {
        PERROR(ERparameter, "ConvertCS() called on locked image");
        return *this;
    }
    // Float samples already in the wanted space need scaling at most. Multiply handles such
    // samples itself and calls back here for the other encodings, so the two methods do not loop.
    if (img.csp->dtype == IDTfloat && !PisLogEncoded(img.csp) &&
        PmatchColorSpace(img.csp, cs, PCMall))
        return Multiply(multiplier);
    // Prepare the conversion first, so that an impossible one leaves the pixels alone.
    ImgColorConv probe;
    if (!PinitColorConv(&probe, cs, img.csp, (float)multiplier, 1)) return *this;
    if (!PconvertImageCS(&img, cs, (float)multiplier)) return *this;
    // The samples grew by the multiplier, so the factor that turns them into luminance shrinks by
    // it and their product stays the same.
    if (info && (info->flags & IIFstonits)) info->stonits = (float)(info->stonits / multiplier);
    return *this;
}

// Scales the light in the picture, not necessarily the stored numbers: gamma and log encodings are
// taken into account when QIFencodingAware is set.
QorImage& QorImage::Multiply(double factor) {
    switch (Status()) {
    case PICvoid:
    case PICcs: PERROR(ERparameter, "Cannot multiply uninitialized image"); return *this;
    // An image with a size but no pixels is filled with factor as its value, as if an image of
    // ones had been multiplied.
    case PICsize: {
        const ImgColor c = PcolorXYZ((float)factor, (float)factor, (float)factor);
        keepPrivateCS();
        if (PclearImage(&img, &c)) locked = 0;
        return *this;
    }
    case PICread: PERROR(ERparameter, "Cannot operate on locked image"); return *this;
    default: break;
    }
    // Handled apart, since clearing is enough and the metadata update below would divide by zero.
    if (factor == 0) {
        Init(PICzero);
        return *this;
    }
    if (factor >= 0.999999 && factor <= 1.000001) return *this;
    // Float samples can be scaled in place. Log samples go this way only when the image ignores
    // encodings, and are then multiplied as plain numbers.
    if (img.csp->dtype == IDTfloat && (!PisLogEncoded(img.csp) || !(flags & QIFencodingAware))) {
        float m = (float)factor;
        // Linear light is the sample raised to gamma, so the sample needs the gamma-th root of the
        // factor. With gamma 2 and a factor of 4 the samples are multiplied by 2, and 2 squared
        // gives the 4.
        if ((flags & QIFencodingAware) && !PisLogEncoded(img.csp) && img.csp->gamma != 1.f)
            m = (float)std::pow(factor, 1.0 / img.csp->gamma);
        const int64_t n = (int64_t)img.xres * NComp();
        for (int y = 0; y < img.yres; y++) {
            float* row = reinterpret_cast<float*>(PpixelAddr(&img, 0, y));
            for (int64_t i = 0; i < n; i++) row[i] *= m;
        }
        if (info && (info->flags & IIFstonits)) info->stonits = (float)(info->stonits / factor);
        return *this;
    }
    // The remaining sample types are scaled by a conversion to their own color space with the
    // factor as multiplier.
    return ConvertCS(img.csp, factor);
}

// Works from PICsize on, so an image that has no pixels yet can be given a uniform value.
QorImage& QorImage::Assign(const ImgColor& value) {
    switch (Status()) {
    case PICvoid:
    case PICcs: PERROR(ERparameter, "Cannot assign value to uninitialized image"); return *this;
    case PICread: PERROR(ERparameter, "Cannot assign value to locked image"); return *this;
    default: break;
    }
    keepPrivateCS();
    if (PclearImage(&img, &value)) locked = 0;
    return *this;
}

// A radius above 0 is named dilation in messages, other values erosion; the signed radius goes to
// PdilateImage. On failure the image stays as it was.
QorImage& QorImage::Dilate(double radius) {
    if (!img.img) {
        PERROR(ERparameter,
               PformatMsg("%s on empty image", radius > 0 ? "Dilation" : "Erosion"));
        return *this;
    }
    if (!writable("")) return *this;
    intoFresh([radius](ImgStruct* out, const ImgStruct* in) {
        return PdilateImage(out, in, (float)radius);
    });
    return *this;
}

namespace {

// The 3 x 3 sharpening kernel, scaled by s; the centre gains 1 for a positive amount.
void sharpenKernel(float k[9], double amount) {
    // The weights add up to 0: four of -0.75, four of -1 and 7. With the 1 added for a positive
    // amount the kernel sums to 1 and keeps flat areas as they are. For 0.3 the scale is 10 * 0.2
    // * 0.2 = 0.4, so the centre is 3.8, the sides are -0.4 and the corners -0.3.
    static const float base[9] = {-0.75f, -1.f, -0.75f, -1.f, 7.f, -1.f, -0.75f, -1.f, -0.75f};
    const double s = 10. * (0.5 - amount) * (0.5 - amount);
    for (int i = 0; i < 9; i++) k[i] = (float)(base[i] * s);
    if (amount > 0) k[4] += 1.f;
}

} // namespace

// One scale covers both effects: from 0.45 up the image is blurred, up to 0.39 it is sharpened,
// and between them it is left alone.
QorImage& QorImage::Blur(double amount) {
    if (!writable("Blur/sharpen on empty image")) return *this;
    // Working in place needs a block without another holder, since a linked image would otherwise
    // see its pixels change.
    if (amount >= 6 && amount < img.xres && amount < img.yres && img.mbase &&
        img.mbase->nrefs < 2) {
        // A large radius blurs a reduced copy made first, so the result can replace the
        // pixels of its own source: no second full-size image.
        keepPrivateCS();
        PblurImage(&img, &img, (float)amount);
        return *this;
    }
    if (amount >= 0.45) {
        intoFresh([amount](ImgStruct* out, const ImgStruct* in) {
            return PblurImage(out, in, (float)amount);
        });
        return *this;
    }
    if (amount > 0.39) return *this;
    QorImage kernel(3, 3, &ICSgrayFloat, PICwrite);
    float k[9];
    sharpenKernel(k, amount);
    // Copied row by row, because the kernel image's rows need not follow each other without a gap.
    for (int y = 0; y < 3; y++) std::memcpy(kernel.GetRowWF(y), k + 3 * y, 3 * sizeof(float));
    return Convolve(kernel);
}

QorImage& QorImage::Convolve(const QorImage& kernel) {
    if (!writable("Convolution on empty image")) return *this;
    if (!kernel.img.img) {
        PERROR(ERparameter, "Empty convolution kernel");
        return *this;
    }
    const ImgStruct* k = &kernel.img;
    if (!intoFresh([k](ImgStruct* out, const ImgStruct* in) { return PconvolveImage(out, in, k); })) {
        PERROR(ERdata, "PconvolveImage() failed!");
        return *this;
    }
    if (info && (info->flags & IIFstonits)) {
        // The average times the number of kernel pixels is the kernel's sum, the gain it applies
        // to flat areas. The luminance factor is divided by it: a 3 x 3 kernel averaging 1/9
        // leaves the factor unchanged.
        const ImgColor avg = kernel.AveragePixel(&ICSgrayFloat);
        const float a = avg.csp ? avg.v.f[0] : 0.f;
        // A kernel that sums to about zero or less keeps no usable link between samples and
        // luminance, so the factor is marked invalid.
        if (a <= 1e-6f)
            info->flags &= ~IIFstonits;
        else
            info->stonits = (float)(info->stonits / (kernel.Width() * kernel.Height() * a));
    }
    return *this;
}

namespace {

// The state addRow carries from row to row. The length of sum also tells it the number of
// components, and weights may be null.
struct AverageSums {
    std::vector<double> sum;
    double total = 0;
    const QorImage* weights;
};

// Receives rows of interleaved float samples from PconvertImageCB. Each pixel adds its weight to
// total, or 1 without weights, so the division at the end gives a weighted mean.
int addRow(const void* row, int xres, int y, void* data) {
    AverageSums& a = *static_cast<AverageSums*>(data);
    const float* p = static_cast<const float*>(row);
    const int nc = (int)a.sum.size();
    const float* w = a.weights ? a.weights->GetRowF(y) : nullptr;
    for (int x = 0; x < xres; x++, p += nc) {
        const double wt = w ? w[x] : 1.0;
        for (int c = 0; c < nc; c++) a.sum[c] += wt * p[c];
        a.total += wt;
    }
    return xres;
}

} // namespace

// Returns a color with a null csp on failure, which callers have to test. Without a target the
// mean comes back in the image's own color space.
ImgColor QorImage::AveragePixel(const ImgColorSpace* target, const QorImage* weights) const {
    ImgColor none;
    if (!img.img || !img.csp) return none;
    if (!target) target = img.csp;
    // Weights must be a float image with one component and the same size, because addRow indexes
    // them by the pixel's own position.
    if (weights && (weights->Width() != img.xres || weights->Height() != img.yres ||
                    !weights->GetRowF(0) || weights->NComp() != 1))
        return none;
    ImgColorSpace fltCS = PcopyColorSpace(*target);
    fltCS.dtype = IDTfloat;
    // Averaging needs linear samples, so gamma is removed. A log target keeps its encoding, and
    // the mean is then taken over the log values.
    if (!PisLogEncoded(target)) fltCS.gamma = 1.f;
    const int nc = PnComponents(&fltCS);
    if (nc < 1 || nc > 4) return none;
    AverageSums sums{std::vector<double>(nc, 0.0), 0.0, weights};
    // Weights that add up to zero give no mean and are treated as a failure, before the division.
    if (PconvertImageCB(&img, &fltCS, 1.f, addRow, &sums) < 0 || sums.total == 0) return none;
    ImgColor mean;
    // fltCS ends with this call, so mean is converted to the target and not returned itself.
    mean.csp = &fltCS;
    for (int c = 0; c < nc; c++) mean.v.f[c] = (float)(sums.sum[c] / sums.total);
    return PconvertColor(mean, target);
}

// Convert the image to linear float, apply op with a value or another image, convert back.
QorImage& QorImage::arith(ArithOp op, const float* value, const QorImage* other, const char* what) {
    // Exactly one of value and other is set: value holds one linear sample per component for the
    // whole image, other supplies them pixel by pixel. Errors are reported and leave the image
    // unchanged.
    if (!writable(what)) return *this;
    if (other && (!other->img.img || other->img.xres != img.xres || other->img.yres != img.yres)) {
        PERROR(ERparameter, "Mismatched image dimensions");
        return *this;
    }
    keepPrivateCS();
    // The work is done in linear float, so adding two pixels adds light and not encoded numbers,
    // and results outside the stored range are not cut before the end.
    ImgColorSpace work = PcopyColorSpace(*img.csp);
    work.dtype = IDTfloat;
    work.gamma = 1.f;
    work.logorig = 0.f;
    const int nc = PnComponents(&work);
    ScopedImage a(img.xres, img.yres, &work), b(img.xres, img.yres, &work);
    if (!PconvertImage(&a.im, &img, 1.f)) return *this;
    // Both operands are converted before anything is written back, so an image can be combined
    // with itself.
    if (other && !PconvertImage(&b.im, &other->img, 1.f)) return *this;
    int64_t zeroDivs = 0;
    for (int y = 0; y < img.yres; y++) {
        float* p = reinterpret_cast<float*>(PpixelAddr(&a.im, 0, y));
        const float* q = other ? reinterpret_cast<const float*>(PpixelAddr(&b.im, 0, y)) : value;
        for (int x = 0; x < img.xres; x++, p += nc) {
            const float* v = other ? q + (size_t)x * nc : q;
            for (int c = 0; c < nc; c++) switch (op) {
                case AOadd: p[c] += v[c]; break;
                case AOsub: p[c] -= v[c]; break;
                case AOmul: p[c] *= v[c]; break;
                case AOdiv:
                    // Division by zero gives 0 instead of an infinity. Samples are counted, not
                    // pixels: 300 zeros in a 100 x 100 image of three components are 300 of 30000,
                    // or 1.000%.
                    if (v[c] == 0.f) {
                        zeroDivs++;
                        p[c] = 0.f;
                    } else {
                        p[c] /= v[c];
                    }
                    break;
                case AOmin: p[c] = std::min(p[c], v[c]); break;
                case AOmax: p[c] = std::max(p[c], v[c]); break;
                }
        }
    }
    if (zeroDivs)
        PERROR(ERwarning, PformatMsg("Divide-by-zero in %.3f%% of image",
                                     100.0 * zeroDivs / ((double)img.xres * img.yres * nc)));
    // The second operand is freed before the result gets its pixels, to keep down the number of
    // large images held at once.
    PfreeImage(&b.im);
    // The result goes into fresh pixels: should that fail, the image stays as it was.
    const ImgStruct* result = &a.im;
    intoFresh([result](ImgStruct* out, const ImgStruct*) { return PconvertImage(out, result, 1.f); });
    return *this;
}

namespace {

// The samples of a color in the linear float version of cs; false without a value.
bool linearValue(float out[4], const ImgColor& c, const ImgColorSpace* cs) {
    ImgColorSpace work = PcopyColorSpace(*cs);
    work.dtype = IDTfloat;
    work.gamma = 1.f;
    work.logorig = 0.f;
    const ImgColor v = PconvertColor(c, &work);
    if (!v.csp) return false;
    // Four floats are copied whatever the component count; users read just the first ones that
    // their color space has.
    std::memcpy(out, v.v.f, sizeof(float) * 4);
    return true;
}

} // namespace

// The color is converted once to the space arith works in, and then applies to each pixel.
QorImage& QorImage::arithValue(ArithOp op, const ImgColor& value, const char* what) {
    float v[4];
    if (!img.csp || !linearValue(v, value, img.csp)) {
        PERROR(ERparameter, "Cannot convert pixel to destination space");
        return *this;
    }
    // A constant with a zero component would wipe out that whole channel, so it is refused. An
    // image divisor may have scattered zeros, which arith counts and warns about.
    if (op == AOdiv) {
        const int nc = NComp();
        int zeros = 0;
        for (int c = 0; c < nc; c++) zeros += v[c] == 0.f;
        if (zeros == nc) {
            PERROR(ERparameter, "Image divide by zero scalar");
            return *this;
        }
        if (zeros) {
            PERROR(ERparameter, "Image divide by zero component");
            return *this;
        }
    }
    return arith(op, v, nullptr, what);
}

// The methods below differ in the operation and in the message for an empty image. Each returns
// this image, changed or not, for chaining.
QorImage& QorImage::Add(const ImgColor& v) { return arithValue(AOadd, v, "Cannot add to empty image"); }
QorImage& QorImage::Subtract(const ImgColor& v) {
    return arithValue(AOsub, v, "Cannot subtract from empty image");
}
QorImage& QorImage::Multiply(const ImgColor& v) {
    return arithValue(AOmul, v, "Cannot multiply uninitialized image");
}
QorImage& QorImage::Divide(const ImgColor& v) { return arithValue(AOdiv, v, "Cannot divide empty image"); }
QorImage& QorImage::Min(const ImgColor& v) {
    return arithValue(AOmin, v, "Cannot take minimum of empty image");
}
QorImage& QorImage::Max(const ImgColor& v) {
    return arithValue(AOmax, v, "Cannot take maximum of empty image");
}

QorImage& QorImage::Add(const QorImage& o) { return arith(AOadd, nullptr, &o, "Cannot add to empty image"); }
QorImage& QorImage::Subtract(const QorImage& o) {
    return arith(AOsub, nullptr, &o, "Cannot subtract from empty image");
}
QorImage& QorImage::Multiply(const QorImage& o) {
    return arith(AOmul, nullptr, &o, "Cannot multiply uninitialized image");
}
QorImage& QorImage::Divide(const QorImage& o) { return arith(AOdiv, nullptr, &o, "Cannot divide empty image"); }
// The larger sample wins in each component, so for masks of 0 and 1 the result is 1 where either
// one is set.
QorImage& QorImage::Union(const QorImage& o) {
    return arith(AOmax, nullptr, &o, "Cannot take union with empty image");
}
// The smaller sample wins, so such masks stay 1 where both are set.
QorImage& QorImage::Intersect(const QorImage& o) {
    return arith(AOmin, nullptr, &o, "Cannot take intersection with empty image");
}

QorImage& QorImage::DrawLine(int x0, int y0, int x1, int y1, const ImgColor& color) {
    if (!writable("Cannot draw on empty image")) return *this;
    // Converted once before the walk, so each point stores samples already in the image's
    // encoding.
    const ImgColor c = PconvertColor(color, img.csp);
    if (!c.csp) {
        PERROR(ERparameter, "Cannot convert pixel to destination space");
        return *this;
    }
    // Bresenham's walk; points outside the image are skipped.
    const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    // err weighs the steps in x against those in y; dy is held as a negative number. From (0,0) to
    // (3,1), dx = 3, dy = -1 and err starts at 2, and the walk visits (0,0), (1,0), (2,1) and
    // (3,1).
    int err = dx + dy;
    for (;;) {
        PsetPixel(&img, x0, y0, c);
        // Tested after drawing, so both end points are set and a line of length zero gives one
        // pixel.
        if (x0 == x1 && y0 == y1) break;
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
    return *this;
}

// Narrows the image to a part of the same pixel block. No pixel is moved or written, so a locked
// image can be cropped too and stays locked.
QorImage& QorImage::Crop(const ImgRect& rect) {
    if (!img.img) {
        PERROR(ERparameter, "Cannot crop empty image");
        return *this;
    }
    ImgRect r = rect;
    r.xleft = std::max(r.xleft, 0);
    r.ytop = std::max(r.ytop, 0);
    r.xright = std::min(r.xright, img.xres);
    r.ybottom = std::min(r.ybottom, img.yres);
    // A rectangle that lies wholly outside the image is left without area by the clamping and is
    // caught here.
    if (!PrectValid(r)) {
        PERROR(ERparameter, "Empty crop rectangle");
        return *this;
    }
    // Nothing is cut off, so crop and view metadata remain valid and are kept.
    if (r.xleft == 0 && r.ytop == 0 && r.xright == img.xres && r.ybottom == img.yres)
        return *this;
    keepPrivateCS();
    ImgStruct sub{};
    // The new link must exist before the old one is freed: its reference keeps the shared block
    // alive.
    if (!PlinkSubimage(&sub, &img, &r)) return *this;
    PfreeImage(&img);
    img = sub;
    if (info) info->flags &= ~(IIFcrop | IIFview | IIFhvangle);
    return *this;
}

// Applies the crop stored in the metadata, if there is one. A real cut clears that flag, so a
// second call does not cut again.
QorImage& QorImage::Crop() {
    if (!info || !(info->flags & IIFcrop)) return *this;
    return Crop(info->crop);
}
