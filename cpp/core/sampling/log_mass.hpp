// Time-weighted choices without scanning the candidates: the same distribution
// as reservoir_pick and node2vec_pick, in O(log groups) per choice.
//
// A node's group weights w_g = size_g * exp(x_g) depend only on its own first
// and last group timestamps, so they are summed once per node into cumulative
// masses kept as logarithms: exp(x_g) overflows long before the distribution
// stops making sense (timescale_bound <= 0 with large time differences), while
// log(size_g) + x_g never does. Sums run from the light end of the node's
// range to the heavy end, which is also the end a hop's candidates reach:
//   forward (prefer_first): mass[g] = log sum_{j >= g} w_j, non-increasing,
//     and a forward hop's candidates are a suffix [lo, n);
//   backward: mass[g] = log sum_{j <= g} w_j, non-decreasing, and a backward
//     hop's candidates are a prefix [0, hi).
// So the candidates' total is one entry of the array, and the inverse CDF is a
// binary search over it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/sampling/hd.hpp"
#include "core/sampling/pickers.hpp"
#include "core/sampling/portable_math.hpp"

namespace strellis {

/// log(e^a + e^b); -inf stands for an empty sum.
STRELLIS_HD inline double log_add(double a, double b) {
    const double hi = a > b ? a : b;
    const double lo = a > b ? b : a;
    if (!(lo > -INFINITY)) return hi;
    // log1p(e^-d), d >= 0: e^-d <= 1 keeps the sum within a factor of two.
    return hi + portable_log(1.0 + portable_exp(lo - hi));
}

/// log of one group's weight: log(size) + the exponent of its temporal weight.
STRELLIS_HD inline double group_log_weight(size_t size, int64_t ts, int64_t reference, bool prefer_first,
                                           double scale) {
    const double d = prefer_first ? time_diff(reference, ts) : time_diff(ts, reference);
    return portable_log(static_cast<double>(size)) + (scale > 0.0 ? d * scale : d);
}

/// Writes the cumulative log-masses of the n groups of one candidate set (all
/// of a node's groups, or the whole store's) into out[0 .. n). `groups` offers
/// count(), start(g), end(g), timestamp(g), as reservoir_pick reads them.
template <class Groups>
STRELLIS_HD void fill_log_mass(const Groups& groups, bool prefer_first, int64_t reference, double scale,
                               double* out) {
    const int32_t n = groups.count();
    double acc = -INFINITY;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t g = prefer_first ? n - 1 - i : i;  // from the light end
        const size_t start = groups.start(g);
        const size_t end = groups.end(g);
        if (end > start) {
            acc = log_add(acc, group_log_weight(end - start, groups.timestamp(g), reference, prefer_first, scale));
        }
        out[g] = acc;
    }
}

/// Inverse-CDF choice among the candidate groups [lo, hi) of a set of n
/// groups whose cumulative log-masses are `mass` (filled by fill_log_mass with
/// the same prefer_first): forward the candidates must end at n, backward
/// start at 0. r is a uniform in [0, 1]. Returns a group in [lo, hi), or -1
/// when the candidates carry no weight.
template <class Ptr>
STRELLIS_HD int64_t pick_by_log_mass(Ptr mass, size_t lo, size_t hi, double r, bool prefer_first) {
    if (lo >= hi) return -1;
    const double total = prefer_first ? mass[lo] : mass[hi - 1];
    if (!(total > -INFINITY) || total != total) return -1;
    // The chosen group is the one whose share of the candidates' mass, counted
    // from the light end, first reaches r: forward the last g with
    // mass[g] >= threshold, backward the first.
    const double threshold = total + portable_log(r);
    if (prefer_first) {
        size_t a = lo;  // mass[a] >= threshold holds
        size_t b = hi;
        while (b - a > 1) {
            const size_t mid = a + (b - a) / 2;
            if (mass[mid] >= threshold) {
                a = mid;
            } else {
                b = mid;
            }
        }
        return static_cast<int64_t>(a);
    }
    size_t a = lo;
    size_t b = hi - 1;  // mass[b] >= threshold holds
    while (a < b) {
        const size_t mid = a + (b - a) / 2;
        if (mass[mid] >= threshold) {
            b = mid;
        } else {
            a = mid + 1;
        }
    }
    return static_cast<int64_t>(a);
}

/// Extra uniforms for a choice that may need more than its two draws: a
/// SplitMix64 stream keyed by the bits of both draws, so a walk's own stream
/// still moves by two words a hop.
struct DrawStream {
    uint64_t state;

    STRELLIS_HD static DrawStream from_draws(double r_group, double r_edge) {
        const uint64_t a = double_bits(r_group);
        const uint64_t b = double_bits(r_edge);
        return {a * 0x9e3779b97f4a7c15ULL ^ (b << 29 | b >> 35) ^ 0xd1b54a32d192ed03ULL};
    }
    /// A uniform in [0, 1) with 53 random bits.
    STRELLIS_HD double next() {
        state += 0x9e3779b97f4a7c15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        return static_cast<double>(z >> 11) * 0x1p-53;
    }
};

/// Proposals a Node2Vec rejection choice makes before it falls back to the
/// exact scan (which keeps the distribution exact and bounds the work), and
/// how many it draws at once.
constexpr int kNode2VecMaxTries = 64;
constexpr int kProposalBatch = 4;
static_assert(kNode2VecMaxTries % kProposalBatch == 0, "whole batches of proposals");

/// A hint that p will be read soon (host only; device code ignores it).
STRELLIS_HD inline void prefetch_hint(const void* p) {
#if defined(__CUDA_ARCH__)
    (void)p;
#else
    __builtin_prefetch(p);
#endif
}

}  // namespace strellis
