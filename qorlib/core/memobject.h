// Reference-counted memory blocks that own pixel memory.
#pragma once

#include <cstddef>
#include <cstdint>

// One block: the header, then the data (16-byte aligned, so any sample type may live there).
struct alignas(16) MemObject {
    int32_t nrefs;                      // references; starts at 1
    void (*freeFunc)(MemObject* block); // called when the count drops from 1
};

// Ask for the pages of a large buffer (at least 8 MiB) about to be filled for the first time as
// huge pages (2 MiB): first touching them then costs one fault per 2 MiB instead of one per
// 4 KiB, a third of the time of a whole picture copy. Only advice: memory that cannot have them
// stays as it is. Blocks of PnewMemObject get it themselves.
void PadviseHugePages(void* buf, int64_t size);

// Create a block with room for `size` data bytes. When memory runs out it reports
// "malloc failed on %lu byte request" (memory) for the calling file and line, which ends the program.
MemObject* PnewMemObject(size_t size, const char* file, int line);
#define PNEW_MEMOBJECT(size) PnewMemObject((size), __FILE__, __LINE__)

// Test seam: the n-th block request from now (1: the next one) fails as if memory had run out;
// 0 turns the seam off. Each failure then happens once.
void PfailMemObjectAfter(int n);

// The default freeFunc: releases the block itself.
void PdefaultMemFree(MemObject* block);

// Start of the block's data.
inline uint8_t* PmemData(MemObject* block) { return reinterpret_cast<uint8_t*>(block + 1); }
inline const uint8_t* PmemData(const MemObject* block) {
    return reinterpret_cast<const uint8_t*>(block + 1);
}

// Add one reference; returns the block.
MemObject* PlinkMemObject(MemObject* block);

// Drop one reference, calling freeFunc when the count drops from 1. A null block is ignored.
void PfreeMemObject(MemObject* block);
