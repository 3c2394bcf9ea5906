// A reader over an in-memory frame, for tests of rendering and of the pipeline.
#pragma once

#include "pimage.h"

// How the fake reader answers a request.
enum FakeMode {
    FAKEconvert,    // delivers any encoding and subsampling
    FAKEnative,     // declines other encodings: sets its own and returns a one-row band
    FAKEbroken,     // always returns a one-row band in the asked encoding
    FAKEsubstitute, // delivers into a buffer of its own
    FAKEfail,       // reading fails with a format error
    FAKEopenError   // the opened reader carries a format error
};

struct FakeReader {
    ImgReader head; // first, so the record is an ImgReader
    ImgStruct frame;
    FakeMode mode;
    int reads;
    ImgReadBuf last; // the last request as received (after alignment)
    bool hasInfo;    // IRgetInfo serves info; otherwise it fails
    ImgInfo info;
};

// Kinds: "FAKE.fake" and a JPEG-like "JPEG.jpg"; their readers serve fakeFrame().
extern const ImgReaderKind fakeKind, fakeJpegKind;

// The frame the next opened reader serves (the reader links to it), its mode, and the metadata
// its IRgetInfo delivers (a copy; none when null: IRgetInfo then fails as unsupported).
void setFakeFrame(const ImgStruct* frame, FakeMode mode, const ImgInfo* info = nullptr);

// A new image record filled by f(x, y, c) in cs (float or byte samples).
ImgStruct makeImage(int w, int h, const ImgColorSpace* cs, double (*f)(int x, int y, int c));
