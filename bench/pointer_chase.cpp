// Memory floor: nanoseconds per dependent load over a random cycle through an
// array of the given size, so that ns per hop reads as cache misses per hop.
//     pointer_chase BYTES [LOADS]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s BYTES [LOADS]\n", argv[0]);
        return 2;
    }
    const size_t n = std::max<size_t>(std::strtoull(argv[1], nullptr, 10) / sizeof(size_t), 2);
    const size_t loads = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000000;
    std::vector<size_t> next(n);
    for (size_t i = 0; i < n; ++i) next[i] = i;
    std::mt19937_64 rng(1);
    for (size_t i = n - 1; i > 0; --i) {  // Sattolo: one cycle through every slot
        const size_t j = std::uniform_int_distribution<size_t>(0, i - 1)(rng);
        std::swap(next[i], next[j]);
    }
    size_t at = 0;
    for (size_t i = 0; i < n / 4 && i < loads; ++i) at = next[at];  // warm the pages
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < loads; ++i) at = next[at];
    const auto t1 = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(loads);
    std::printf("%.3f %zu\n", ns, at);
    return 0;
}
