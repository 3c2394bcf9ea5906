// Scoped owners for what the library and the driver take: malloc'd buffers, files, readers and
// temporary image records. Each releases on every return path; an output file's close is the
// one release that can fail, so it is checked where the result matters.
#pragma once

#include "pimage.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
// An array from malloc, freed with free (memory handed to or taken from C code).
template <class T> using MallocPtr = std::unique_ptr<T[], FreeDeleter>;

// Room for count elements of T (at least one), or null when the count is negative, its byte size
// overflows, or memory runs out.
template <class T> MallocPtr<T> PallocArray(int64_t count) {
    if (count < 0 || (uint64_t)count > SIZE_MAX / sizeof(T)) return nullptr;
    const size_t n = count > 0 ? (size_t)count : 1;
    return MallocPtr<T>(static_cast<T*>(std::malloc(n * sizeof(T))));
}

struct FileCloser {
    void operator()(FILE* fp) const noexcept { std::fclose(fp); }
};
// A file read from: closing it cannot lose data, so its result is not needed.
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A file written to. Close() flushes and closes and says whether everything reached the file (a
// full disk often shows only there); an early return closes it unchecked.
class OutFile {
  public:
    OutFile() = default;
    explicit OutFile(FILE* fp) : fp_(fp) {}
    ~OutFile() {
        if (fp_) std::fclose(fp_);
    }
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    FILE* get() const { return fp_; }
    explicit operator bool() const { return fp_ != nullptr; }
    bool Close() {
        if (!fp_) return false;
        const bool ok = std::ferror(fp_) == 0;
        const bool closed = std::fclose(fp_) == 0;
        fp_ = nullptr;
        return ok && closed;
    }

  private:
    FILE* fp_ = nullptr;
};

struct ReaderCloser {
    void operator()(ImgReader* r) const {
        if (r && r->kind && r->kind->IRclose) r->kind->IRclose(r);
    }
};
// An open reader, closed through its kind.
using ReaderPtr = std::unique_ptr<ImgReader, ReaderCloser>;

// An object of a C-style interface that has a release function of its own (a scan bar, a
// tone-mapping state), released through it.
template <class T, void (*Release)(T*)> struct ReleaseWith {
    void operator()(T* p) const {
        if (p) Release(p);
    }
};
template <class T, void (*Release)(T*)> using OwnedPtr = std::unique_ptr<T, ReleaseWith<T, Release>>;

// An image record that releases its pixels when it goes out of scope (for temporaries).
struct ScopedImage {
    ImgStruct im{};
    ScopedImage() = default;
    ScopedImage(int w, int h, const ImgColorSpace* cs) {
        im.xres = w;
        im.yres = h;
        im.csp = cs;
    }
    ~ScopedImage() { PfreeImage(&im); }
    ScopedImage(const ScopedImage&) = delete;
    ScopedImage& operator=(const ScopedImage&) = delete;
};
