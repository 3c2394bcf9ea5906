// Reference-counted memory blocks.
#include "memobject.h"

#include "perror.h"

#include <cstdlib>
#include <sys/mman.h>

namespace {

int failCountdown = 0; // PfailMemObjectAfter

} // namespace

void PfailMemObjectAfter(int n) { failCountdown = n > 0 ? n : 0; }

void PdefaultMemFree(MemObject* block) { std::free(block); }

void PadviseHugePages(void* buf, int64_t size) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t HUGE_PAGE = 2 << 20;
    if (!buf || size < 4 * (int64_t)HUGE_PAGE) return;
    // The start rounds up and the end rounds down, so the advice covers only huge pages that lie
    // wholly inside the buffer.
    const uintptr_t b = ((uintptr_t)buf + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const uintptr_t e = ((uintptr_t)buf + (uintptr_t)size) & ~(HUGE_PAGE - 1);
    if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
#else
    (void)buf;
    (void)size;
#endif
}

MemObject* PnewMemObject(size_t size, const char* file, int line) {
    void* mem = nullptr;
    // The countdown runs only while it is above zero. After PfailMemObjectAfter(2) the first
    // request takes it to 1 and goes on to malloc, the second takes it to 0 and fails, and then
    // the seam is off.
    const bool fail = failCountdown > 0 && --failCountdown == 0;
    // A size that would wrap around once the header is added skips malloc and fails the same way.
    if (!fail && size <= SIZE_MAX - sizeof(MemObject)) mem = std::malloc(sizeof(MemObject) + size);
    if (!mem) {
        Perror(ERmemory, PformatMsg("malloc failed on %lu byte request", (unsigned long)size), file,
               line);
        return nullptr; // only reached when the exit hook has been removed
    }
    MemObject* block = static_cast<MemObject*>(mem);
    block->nrefs = 1;
    block->freeFunc = PdefaultMemFree;
    PadviseHugePages(PmemData(block), (int64_t)size);
    return block;
}

MemObject* PlinkMemObject(MemObject* block) {
    if (block) ++block->nrefs;
    return block;
}

void PfreeMemObject(MemObject* block) {
    if (!block) return;
    // The old count is tested: 2 becomes 1 and the block stays, 1 becomes 0 and freeFunc runs.
    if (block->nrefs-- > 1) return;
    if (block->freeFunc) block->freeFunc(block);
}
