// Reference-counted memory blocks.
#include "memobject.h"

#include "perror.h"

#include <cstdlib>

namespace {

int failCountdown = 0; // PfailMemObjectAfter

} // namespace

void PfailMemObjectAfter(int n) { failCountdown = n > 0 ? n : 0; }

void PdefaultMemFree(MemObject* block) { std::free(block); }

MemObject* PnewMemObject(size_t size, const char* file, int line) {
    void* mem = nullptr;
    const bool fail = failCountdown > 0 && --failCountdown == 0;
    if (!fail && size <= SIZE_MAX - sizeof(MemObject)) mem = std::malloc(sizeof(MemObject) + size);
    if (!mem) {
        Perror(ERmemory, PformatMsg("malloc failed on %lu byte request", (unsigned long)size), file,
               line);
        return nullptr; // only reached when the exit hook has been removed
    }
    MemObject* block = static_cast<MemObject*>(mem);
    block->nrefs = 1;
    block->freeFunc = PdefaultMemFree;
    return block;
}

MemObject* PlinkMemObject(MemObject* block) {
    if (block) ++block->nrefs;
    return block;
}

void PfreeMemObject(MemObject* block) {
    if (!block) return;
    if (block->nrefs-- > 1) return;
    if (block->freeFunc) block->freeFunc(block);
}
