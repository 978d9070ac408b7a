#include "core/host/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace strellis {

namespace {

std::atomic<int> g_threads{0};
std::atomic<void (*)()> g_interrupt_check{nullptr};

constexpr auto kPollInterval = std::chrono::milliseconds(20);

int default_threads() {
    if (const char* env = std::getenv("STRELLIS_NUM_THREADS")) {
        char* end = nullptr;
        const long v = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && v > 0) return static_cast<int>(std::min(v, 1024L));
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : static_cast<int>(hw);
}

// Shared state of one parallel_chunks call.
struct Work {
    Work(size_t n_, size_t chunk_, const std::function<void(size_t, size_t)>& body_)
        : n(n_), chunk(chunk_), body(body_) {}

    size_t n;
    size_t chunk;
    const std::function<void(size_t, size_t)>& body;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable done_cv;
    size_t running = 0;
    std::exception_ptr error;

    void fail(std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mu);
        if (!error) error = e;
        stop.store(true, std::memory_order_relaxed);
    }

    // Takes one chunk; false when none is left or the request is stopping.
    bool run_one() {
        if (stop.load(std::memory_order_relaxed)) return false;
        const size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
        if (begin >= n) return false;
        try {
            body(begin, std::min(n, begin + chunk));
        } catch (...) {
            fail(std::current_exception());
            return false;
        }
        return true;
    }
};

}  // namespace

int get_num_threads() {
    const int n = g_threads.load(std::memory_order_relaxed);
    return n > 0 ? n : default_threads();
}

void set_num_threads(int n) { g_threads.store(n > 0 ? n : 0, std::memory_order_relaxed); }

void set_interrupt_check(void (*check)()) { g_interrupt_check.store(check); }

void parallel_chunks(size_t n, size_t chunk, const std::function<void(size_t, size_t)>& body) {
    if (n == 0) return;
    chunk = std::max<size_t>(chunk, 1);
    const size_t chunks = (n - 1) / chunk + 1;
    const size_t threads = std::min(static_cast<size_t>(get_num_threads()), chunks);
    void (*check)() = g_interrupt_check.load();

    Work work(n, chunk, body);
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (size_t t = 1; t < threads; ++t) {
        {
            std::lock_guard<std::mutex> lock(work.mu);
            ++work.running;
        }
        try {
            helpers.emplace_back([&work] {
                while (work.run_one()) {
                }
                std::lock_guard<std::mutex> lock(work.mu);
                --work.running;
                work.done_cv.notify_all();
            });
        } catch (...) {  // fewer threads than asked for: the others share the work
            std::lock_guard<std::mutex> lock(work.mu);
            --work.running;
            break;
        }
    }

    auto last_poll = std::chrono::steady_clock::now();
    auto poll = [&] {
        if (check == nullptr || work.stop.load(std::memory_order_relaxed)) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_poll < kPollInterval) return;
        last_poll = now;
        try {
            check();
        } catch (...) {
            work.fail(std::current_exception());
        }
    };
    // The calling thread works too, and answers interrupts between its chunks.
    while (work.run_one()) poll();
    {
        std::unique_lock<std::mutex> lock(work.mu);
        while (work.running > 0) {
            work.done_cv.wait_for(lock, kPollInterval);
            lock.unlock();
            poll();
            lock.lock();
        }
    }
    for (std::thread& t : helpers) t.join();
    if (work.error) std::rethrow_exception(work.error);
}

void run_both(const std::function<void()>& a, const std::function<void()>& b) {
    if (get_num_threads() < 2) {
        a();
        b();
        return;
    }
    std::exception_ptr error_b;
    std::thread tb;
    try {
        tb = std::thread([&] {
            try {
                b();
            } catch (...) {
                error_b = std::current_exception();
            }
        });
    } catch (...) {
        a();
        b();
        return;
    }
    std::exception_ptr error_a;
    try {
        a();
    } catch (...) {
        error_a = std::current_exception();
    }
    tb.join();
    if (error_a) std::rethrow_exception(error_a);
    if (error_b) std::rethrow_exception(error_b);
}

}  // namespace strellis
