// MT19937-64 that yields exactly std::mt19937_64's sequence but only computes
// the state words the draws actually reach. A walk seeds a fresh engine and
// draws a dozen numbers; the standard engine would seed 312 words and twist
// all of them before the first draw.
#pragma once

#include <cstddef>
#include <cstdint>

namespace strellis {

class LazyMt19937_64 {
public:
    using result_type = uint64_t;
    static constexpr size_t kN = 312;
    static constexpr size_t kM = 156;

    LazyMt19937_64() noexcept { x_[0] = 0; }
    explicit LazyMt19937_64(uint64_t seed) noexcept { x_[0] = seed; }

    /// Starts over from `seed`, as a freshly constructed engine would.
    void reset(uint64_t seed) noexcept {
        x_[0] = seed;
        seeded_ = 1;
        index_ = 0;
        first_round_ = true;
    }

    static constexpr uint64_t min() { return 0; }
    static constexpr uint64_t max() { return ~uint64_t{0}; }

    uint64_t operator()() noexcept {
        if (index_ >= kN) {
            full_twist();  // every later round: the plain, branch-free twist
            index_ = 0;
        } else if (first_round_) {
            // New word i reads old words i and i + 1, and old word i + M (i < N - M)
            // or the already twisted word i + M - N; seed up to what it reads.
            const size_t need = index_ < kN - kM ? index_ + kM + 1 : kN;
            if (seeded_ < need) seed_until(need);
            twist_word(index_);
            if (index_ == kN - 1) first_round_ = false;
        }
        return temper(x_[index_++]);
    }

    /// Seeds k fresh engines up to state word `need` side by side: the seeding
    /// recurrence is one long dependency chain, so k chains fill the pipeline.
    template <size_t k>
    static void seed_together(LazyMt19937_64* const (&engines)[k], size_t need) noexcept {
        if (need > kN) need = kN;
        uint64_t prev[k];
        for (size_t j = 0; j < k; ++j) prev[j] = engines[j]->x_[0];
        for (size_t i = 1; i < need; ++i) {
            for (size_t j = 0; j < k; ++j) {
                prev[j] = 6364136223846793005ULL * (prev[j] ^ (prev[j] >> 62)) + i;
                engines[j]->x_[i] = prev[j];
            }
        }
        for (size_t j = 0; j < k; ++j) engines[j]->seeded_ = need > 1 ? need : 1;
    }

    /// The same for k fresh engines (constructed or reset, no draw yet) known
    /// only at run time, kLanes chains at a time.
    static void seed_together(LazyMt19937_64* const* engines, size_t k, size_t need) noexcept {
        if (need > kN) need = kN;
        if (need < 1) need = 1;
        uint64_t sink[kN];  // where the missing lanes of the last pass write
        for (size_t j0 = 0; j0 < k; j0 += kLanes) {
            uint64_t* out[kLanes];
            uint64_t prev[kLanes];
            for (size_t j = 0; j < kLanes; ++j) {
                out[j] = j0 + j < k ? engines[j0 + j]->x_ : sink;
                prev[j] = j0 + j < k ? engines[j0 + j]->x_[0] : 0;
            }
            for (size_t i = 1; i < need; ++i) {
                for (size_t j = 0; j < kLanes; ++j) {
                    prev[j] = 6364136223846793005ULL * (prev[j] ^ (prev[j] >> 62)) + i;
                    out[j][i] = prev[j];
                }
            }
            for (size_t j = j0; j < k && j < j0 + kLanes; ++j) engines[j]->seeded_ = need;
        }
    }

private:
    static constexpr size_t kLanes = 8;
    static constexpr uint64_t kUpper = ~uint64_t{0} << 31;
    static constexpr uint64_t kLower = ~kUpper;
    static constexpr uint64_t kMatrix = 0xb5026f5aa96619e9ULL;

    void seed_until(size_t need) noexcept {
        uint64_t prev = x_[seeded_ - 1];
        for (size_t i = seeded_; i < need; ++i) {
            prev = 6364136223846793005ULL * (prev ^ (prev >> 62)) + i;
            x_[i] = prev;
        }
        seeded_ = need;
    }

    void twist_word(size_t i) noexcept {
        const uint64_t y = (x_[i] & kUpper) | (x_[i + 1 < kN ? i + 1 : 0] & kLower);
        const uint64_t far = x_[i < kN - kM ? i + kM : i + kM - kN];
        x_[i] = far ^ (y >> 1) ^ ((y & 1) * kMatrix);
    }

    void full_twist() noexcept {
        for (size_t i = 0; i < kN - kM; ++i) {
            const uint64_t y = (x_[i] & kUpper) | (x_[i + 1] & kLower);
            x_[i] = x_[i + kM] ^ (y >> 1) ^ ((y & 1) * kMatrix);
        }
        for (size_t i = kN - kM; i < kN - 1; ++i) {
            const uint64_t y = (x_[i] & kUpper) | (x_[i + 1] & kLower);
            x_[i] = x_[i + kM - kN] ^ (y >> 1) ^ ((y & 1) * kMatrix);
        }
        const uint64_t y = (x_[kN - 1] & kUpper) | (x_[0] & kLower);
        x_[kN - 1] = x_[kM - 1] ^ (y >> 1) ^ ((y & 1) * kMatrix);
    }

    static uint64_t temper(uint64_t z) noexcept {
        z ^= (z >> 29) & 0x5555555555555555ULL;
        z ^= (z << 17) & 0x71d67fffeda60000ULL;
        z ^= (z << 37) & 0xfff7eee000000000ULL;
        z ^= z >> 43;
        return z;
    }

    uint64_t x_[kN];  // words below seeded_ hold seeds, or twisted values below index_
    size_t seeded_ = 1;
    size_t index_ = 0;
    bool first_round_ = true;
};

}  // namespace strellis
