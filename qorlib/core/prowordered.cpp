// One job for the whole run: as many loops as threads take item numbers from one counter, so the
// items start in order; each waits for its slot, makes the item, then writes out under a lock
// every item that is ready in order.
#include "prowordered.h"

#include "prowpool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

bool PparallelOrdered(int64_t n, int slots, const std::function<bool(int64_t, int)>& make,
                      const std::function<bool(int64_t, int)>& take) {
    if (n <= 0) return true;
    if (slots < 1) slots = 1;
    std::mutex m;
    std::condition_variable taken;
    std::vector<int64_t> ready((size_t)slots, -1); // the item each slot holds, made
    int64_t nextTake = 0;                         // guarded by m
    bool stop = false;                            // guarded by m
    std::atomic<int64_t> nextItem{0};
    const int loops = (int)std::min<int64_t>(PthreadCount(), n);
    PparallelFor(loops, 1, [&](int64_t, int64_t) {
        for (;;) {
            const int64_t i = nextItem.fetch_add(1);
            if (i >= n) return;
            const int slot = (int)(i % slots);
            {
                // The items before i started earlier and none waits on a later one, so the
                // one that holds this slot gets taken.
                std::unique_lock<std::mutex> lk(m);
                taken.wait(lk, [&] { return stop || nextTake > i - slots; });
                if (stop) return;
            }
            const bool made = make(i, slot);
            {
                std::lock_guard<std::mutex> lk(m);
                if (!made) stop = true;
                ready[(size_t)slot] = i;
                while (!stop && nextTake < n && ready[(size_t)(nextTake % slots)] == nextTake) {
                    if (!take(nextTake, (int)(nextTake % slots))) stop = true;
                    nextTake++;
                }
            }
            taken.notify_all();
        }
    });
    return !stop && nextTake == n;
}
