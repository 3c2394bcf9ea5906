// Rows shared out over a small pool of threads. Work that gives the same bytes however its rows
// are split runs on it; everything else stays on the calling thread.
#pragma once

#include <cstdint>
#include <functional>

// The number of threads row loops use: the cores, at most 16, or OMP_NUM_THREADS when it is set
// to a positive number (also at most 16). Decided once.
int PthreadCount();

// Call fn(begin, end) for consecutive pieces of [0, n) of about `grain` items, on the pool and
// the calling thread, and return when every piece is done. Pieces may run in any order and at
// the same time. A call from inside a piece, or while another thread uses the pool, runs on the
// calling thread alone.
void PparallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn);

// For tests: true makes every loop run on the calling thread alone, false gives it the pool back.
void PsetSerialForTesting(bool serial);
