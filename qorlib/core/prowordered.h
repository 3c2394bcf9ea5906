// Items made on the row pool and taken in order, in one job: a ring of slots lets threads make
// the next items while the finished ones are written out, without a pause after each batch.
#pragma once

#include <cstdint>
#include <functional>

// Call make(i, slot) for i = 0 .. n-1 on the pool and the calling thread, several at the same
// time, each into slot i % slots; call take(i, slot) for i = 0, 1, ... in order, one at a time
// (on whichever thread finished item i last of those before it). A slot is made again only after
// it was taken. The first false from make or take stops the rest; returns whether all went well.
bool PparallelOrdered(int64_t n, int slots, const std::function<bool(int64_t, int)>& make,
                      const std::function<bool(int64_t, int)>& take);
