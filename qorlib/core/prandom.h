// The C library's random sequence (srand/rand) without the C library's lock: the same numbers
// for the same seed, at about a fifth of the cost of rand() once the program has threads. The
// dithering and sampling that draw one number per pixel run serially through it.
//
// It is the C library's additive generator: 31 words seeded by the minimal standard generator
// (16807 * w mod 2^31 - 1), words i + 3 and i added into word i + 3 with the result shifted
// right by one, after 310 draws thrown away; its initial state is that of seed 1. A test holds
// it to the runtime library's rand() over millions of draws.
//
// One process-wide sequence, as rand()'s: draws from several threads at once are not allowed.
// Libraries that draw from rand() themselves (libtiff's SGILog24 dither) continue it after
// PhandSequenceToCLibrary, as they would have if every draw had gone through rand().
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

static_assert(RAND_MAX == 2147483647, "the sequence gives the C library's 31-bit values");

class PRandom {
  public:
    constexpr explicit PRandom(unsigned seed = 1) { Seed(seed); }

    constexpr void Seed(unsigned seed) {
        int32_t w = seed == 0 ? 1 : (int32_t)seed;
        s_[0] = (uint32_t)w;
        for (int i = 1; i < WORDS; i++) {
            // 16807 * w mod (2^31 - 1) without overflow (Schrage's method).
            const int32_t hi = w / 127773, lo = w % 127773;
            w = 16807 * lo - 2836 * hi;
            if (w < 0) w += 2147483647;
            s_[i] = (uint32_t)w;
        }
        f_ = SEP;
        r_ = 0;
        for (int i = 0; i < 10 * WORDS; i++)
            Next();
    }

    // The next number in [0, RAND_MAX].
    constexpr int Next() {
        const uint32_t v = (s_[f_] += s_[r_]);
        if (++f_ == WORDS) f_ = 0;
        if (++r_ == WORDS) r_ = 0;
        return (int)(v >> 1);
    }

    // The 31 words from the rear one (which the next draw adds into the word three on).
    static constexpr int WORDS = 31, SEP = 3;
    constexpr void RearFirst(uint32_t* words) const {
        for (int k = 0; k < WORDS; k++)
            words[k] = s_[(r_ + k) % WORDS];
    }

  private:
    uint32_t s_[WORDS] = {};
    int f_ = SEP, r_ = 0;
};

// The process's sequence, in the state of seed 1 before any Psrand.
inline PRandom PrandomSequence;

inline void Psrand(unsigned seed) { PrandomSequence.Seed(seed); }
inline int Prand() { return PrandomSequence.Next(); }

// Puts the process's sequence into the C library's rand(), so its next draws are the ones
// Prand would give. The C library's generator is the same one in a state buffer of its own:
// after initstate the buffer holds a word for its type and position, then the 31 words with the
// rear one first (seeding ends after a whole number of turns), which are overwritten with ours.
inline void PhandSequenceToCLibrary() {
    alignas(int32_t) static char state[4 * (1 + PRandom::WORDS)];
    initstate(1, state, sizeof state);
    uint32_t words[PRandom::WORDS];
    PrandomSequence.RearFirst(words);
    for (int k = 0; k < PRandom::WORDS; k++)
        std::memcpy(state + 4 * (1 + k), &words[k], 4);
}
