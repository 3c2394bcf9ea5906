// The QorImage class: one image record with its own descriptor copy, metadata and lock, and the
// image-level operations of the converter; also the writer registry and the writing protocol.
#pragma once

#include "pimage.h"

#include <cstdio>
#include <memory>
#include <string>

// Statuses, also the modes of Init.
enum {
    PICvoid = 0,  // no descriptor
    PICcs = 1,    // descriptor, no size
    PICsize = 3,  // descriptor and size, no pixels
    PICread = 4,  // pixels, locked
    PICwrite = 6, // pixels, writable
    PICzero = 8   // (mode only) allocate and clear to zero
};

// Option bits of QorImage::flags.
enum {
    QIFencodingAware = 0x1, // scalar factors respect gamma; log encodings are not multiplied directly
    QIFstrict = 0x2         // questionable operations are parameter errors instead of warnings
};

class QorImage {
  public:
    QorImage();
    QorImage(int width, int height, const ImgColorSpace* cs, int mode);
    explicit QorImage(const ImgStruct* foreign); // shows a foreign record's pixels
    ~QorImage();
    QorImage(const QorImage&) = delete;
    QorImage& operator=(const QorImage&) = delete;

    // Class-wide default of flags for new objects.
    static void SetDefaultFlags(int flags) { defaultFlags = flags; }
    static int DefaultFlags() { return defaultFlags; }
    int Flags() const { return flags; }
    void SetFlags(int f) { flags = (int16_t)f; }

    // Set-up and access.
    int Status() const;
    bool Init(int width, int height, const ImgColorSpace* cs, int mode);
    bool Init(int mode);
    bool SetCS(const ImgColorSpace* cs);
    bool SetLock(int value);
    int Locked() const { return locked; }
    int Width() const { return img.xres; }
    int Height() const { return img.yres; }
    int NComp() const { return PnComponents(img.csp); }
    const ImgColorSpace* GetCS() const { return img.csp; }
    const ImgStruct* GetImg() const { return img.img ? &img : nullptr; }
    ImgStruct* GetImgW();
    const uint8_t* GetRow(int y) const;
    uint8_t* GetRowW(int y);
    const uint8_t* GetRowB(int y) const { return typed(IDTubyte) ? GetRow(y) : nullptr; }
    const uint16_t* GetRowS(int y) const;
    const float* GetRowF(int y) const;
    uint8_t* GetRowWB(int y) { return typed(IDTubyte) ? GetRowW(y) : nullptr; }
    uint16_t* GetRowWS(int y);
    float* GetRowWF(int y);

    // Metadata.
    ImgInfo* GetInfo(uint32_t flags = 0);
    const ImgInfo* HasInfo(uint32_t flags = 0) const;
    bool CopyInfo(ImgInfo* target) const;
    void ClearInfo();

    // Filling.
    bool Load(const char* path, bool quiet = false);
    bool Load(ImgReader* reader, bool quiet = false);
    // The same with what the caller knows already: samples, the encoding the reader's samples
    // are to be taken in (the reader's own pixel type; a reinterpretation, no conversion), and
    // readerInfo, the reader's metadata as the caller read it (flags 0: none). Null for either
    // keeps the reader's own.
    bool Load(ImgReader* reader, const ImgColorSpace* samples, const ImgInfo* readerInfo,
              bool quiet = false);
    bool Load(const QorImage& src);
    bool Link(const QorImage* src, const ImgRect* rect = nullptr);
    bool TakeImage(QorImage& src);

    // Write through the writer registry; quality -1 (or outside 0..100) means none given.
    bool Write(const char* path, int quality = -1) const;

    // Operations of the converter. Those returning the image report their failures and leave the
    // image as it was.
    bool Reorient(int code, bool force = false);
    QorImage& ConvertCS(const ImgColorSpace* cs, double multiplier = 1.0);
    QorImage& Multiply(double factor);
    QorImage& Assign(const ImgColor& value);
    QorImage& Dilate(double radius);
    QorImage& Blur(double amount);
    QorImage& Convolve(const QorImage& kernel);
    // Mean pixel in target (default: the image's own descriptor), optionally weighted per pixel by
    // a float gray image of the same size.
    ImgColor AveragePixel(const ImgColorSpace* target = nullptr,
                          const QorImage* weights = nullptr) const;

    // Arithmetic in linear light with a pixel value or another image of the same size.
    QorImage& Add(const ImgColor& value);
    QorImage& Subtract(const ImgColor& value);
    QorImage& Multiply(const ImgColor& value);
    QorImage& Divide(const ImgColor& value);
    QorImage& Add(const QorImage& other);
    QorImage& Subtract(const QorImage& other);
    QorImage& Multiply(const QorImage& other);
    QorImage& Divide(const QorImage& other);
    QorImage& Min(const ImgColor& value); // per-sample minimum with a value
    QorImage& Max(const ImgColor& value);
    QorImage& Union(const QorImage& other);     // per-sample maximum
    QorImage& Intersect(const QorImage& other); // per-sample minimum
    QorImage& DrawLine(int x0, int y0, int x1, int y1, const ImgColor& color);
    QorImage& Crop(const ImgRect& rect);
    QorImage& Crop(); // to the metadata's crop rectangle

    bool Ok() const { return img.img != nullptr; }

  private:
    static int defaultFlags;

    std::unique_ptr<ImgColorSpace> csCopy; // the private descriptor, when one was needed
    std::unique_ptr<ImgInfo> info;          // metadata, when any was set
    ImgStruct img{};
    int16_t locked = 0;
    int16_t flags;

    bool typed(ImgDataType t) const { return img.csp && img.csp->dtype == t; }
    void keepPrivateCS();
    void releasePixels();
    void reset();
    bool writable(const char* what);
    void replacePixels(ImgStruct& fresh);
    // Run op(fresh, &img) into a fresh record of the same size and descriptor; the image takes
    // the result on success and stays as it was on failure.
    template <class Op> bool intoFresh(Op op);
    void scaleInfo(int newWidth, int oldWidth, int newHeight, int oldHeight, bool allCrop);
    enum ArithOp { AOadd, AOsub, AOmul, AOdiv, AOmin, AOmax };
    QorImage& arith(ArithOp op, const float* value, const QorImage* other, const char* what);
    QorImage& arithValue(ArithOp op, const ImgColor& value, const char* what);
};

// ---------------------------------------------------------------- writing

constexpr int MAX_IMAGE_WRITERS = 64;
// Register a writer unless present; false after "Too many image writers".
bool PregisterWriter(const ImgWriter* writer);
// The writer for suffix (case-insensitive; tiff, jpeg and pic name those of tif, jpg and hdr),
// or null.
const ImgWriter* PfindWriter(const char* suffix);
// Write an image record with its metadata through the writer registry. Returns the writer's
// result (positive on success) or 0.
long PwriteImage(const char* path, const ImgStruct* im, const ImgInfo* info, int quality);

// Where an output is written. A regular file (or a new one) is written to a hidden temporary file
// beside it, in full, and then renamed into place, so a failure never leaves a partial file or
// harms an existing one; without a commit the temporary file is removed, also when SIGINT,
// SIGTERM or SIGHUP ends the process. A symbolic link is followed: the file it names is the one
// replaced. A device or a pipe is written directly. The replacement keeps the owner, group and
// mode of the file it replaces where the process may give them.
// Open a file for writing as fopen(path, "wb") does, but truncate it only when it has content:
// the empty temporary file of a TempOutput is written without a truncation, which would make
// some file systems flush it at close. Null (with errno set) on failure.
FILE* PopenForWriting(const char* path);

class TempOutput {
  public:
    explicit TempOutput(const char* path);
    ~TempOutput();
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;
    // False (with errno set) when there is nowhere to write.
    bool Ok() const { return direct || !tmp.empty(); }
    // The file to write.
    const char* Path() const { return direct ? dest.c_str() : tmp.c_str(); }
    bool Commit(); // rename into place; false (with errno set) on failure

  private:
    std::string tmp, dest; // dest: the output, its links followed
    bool direct = false;   // no temporary file: dest is written
    bool done = false;
    int slot = -1; // entry in the table of files a terminating signal removes
};
