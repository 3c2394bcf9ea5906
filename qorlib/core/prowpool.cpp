// A pool of threads that sleep on a condition variable between jobs; the calling thread takes
// pieces too, so one thread means no pool at all.
#include "prowpool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int MAX_THREADS = 16;

thread_local bool inPiece = false; // this thread runs a piece: nested loops stay serial
std::atomic<bool> serialOnly{false}; // set by tests

int decideCount() {
    if (const char* env = std::getenv("OMP_NUM_THREADS")) {
        char* end = nullptr;
        const long v = std::strtol(env, &end, 10);
        if (end != env && v > 0) return (int)std::min<long>(v, MAX_THREADS);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : (int)std::min<unsigned>(hw, MAX_THREADS);
}

class Pool {
  public:
    explicit Pool(int workers) {
        for (int i = 0; i < workers; i++)
            threads.emplace_back([this] { work(); });
        for (auto& t : threads)
            t.detach(); // never joined: the pool lives as long as the process
    }

    // Runs the job; false when the pool is busy with another caller's.
    bool run(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
        std::unique_lock<std::mutex> busy(use, std::try_to_lock);
        if (!busy) return false;
        {
            std::lock_guard<std::mutex> lk(m);
            job = &fn;
            total = n;
            step = grain;
            next.store(0);
            active = (int)threads.size();
            generation++;
        }
        wake.notify_all();
        takePieces(fn, n, grain);
        std::unique_lock<std::mutex> lk(m);
        done.wait(lk, [this] { return active == 0; });
        job = nullptr;
        return true;
    }

  private:
    void takePieces(const std::function<void(int64_t, int64_t)>& fn, int64_t n, int64_t grain) {
        inPiece = true;
        for (;;) {
            const int64_t b = next.fetch_add(grain);
            if (b >= n) break;
            fn(b, std::min(n, b + grain));
        }
        inPiece = false;
    }

    void work() {
        uint64_t seen = 0;
        for (;;) {
            const std::function<void(int64_t, int64_t)>* fn;
            int64_t n, grain;
            {
                std::unique_lock<std::mutex> lk(m);
                wake.wait(lk, [&] { return generation != seen; });
                seen = generation;
                fn = job;
                n = total;
                grain = step;
            }
            takePieces(*fn, n, grain);
            std::lock_guard<std::mutex> lk(m);
            if (--active == 0) done.notify_one();
        }
    }

    std::mutex use; // held by the caller whose job runs
    std::mutex m;
    std::condition_variable wake, done;
    const std::function<void(int64_t, int64_t)>* job = nullptr;
    int64_t total = 0, step = 1;
    std::atomic<int64_t> next{0};
    int active = 0;
    uint64_t generation = 0;
    std::vector<std::thread> threads;
};

Pool* thePool() {
    // Made on first use and never destroyed (its threads would outlive a static destructor).
    static Pool* pool = PthreadCount() > 1 ? new Pool(PthreadCount() - 1) : nullptr;
    return pool;
}

} // namespace

int PthreadCount() {
    static const int count = decideCount();
    return count;
}

void PparallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
    if (n <= 0) return;
    if (grain < 1) grain = 1;
    if (n > grain && !inPiece && !serialOnly.load(std::memory_order_relaxed)) {
        if (Pool* pool = thePool(); pool && pool->run(n, grain, fn)) return;
    }
    for (int64_t b = 0; b < n; b += grain)
        fn(b, std::min(n, b + grain));
}

void PsetSerialForTesting(bool serial) {
    serialOnly = serial;
}
