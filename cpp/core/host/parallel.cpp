/*
 * Runs work over n items, cut into fixed-size chunks, on helper threads started for each call plus
 * the calling thread. Every thread pulls chunks through a ChunkFeed from one shared atomic counter
 * in FeedState. The first exception, from any thread's body or from the interrupt check, is kept,
 * sets the stop flag so later ChunkFeed::next calls return false, and is rethrown once every
 * helper has joined. Only the calling thread runs the interrupt check, between its chunks and
 * while it waits. run_both runs two functions at once, or one after the other when that is not
 * possible.
 */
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

// 0 means unset, so get_num_threads falls back to default_threads.
std::atomic<int> g_threads{0};
std::atomic<void (*)()> g_interrupt_check{nullptr};

constexpr auto kPollInterval = std::chrono::milliseconds(20);

int default_threads() {
    if (const char* env = std::getenv("STRELLIS_NUM_THREADS")) {
        char* end = nullptr;
        const long v = std::strtol(env, &end, 10);
        // The variable counts only if the whole string is a positive decimal: "8" gives 8, while
        // "8x" or "0" falls through to the hardware count; values above 1024 are capped.
        if (end != env && *end == '\0' && v > 0) return static_cast<int>(std::min(v, 1024L));
    }
    const unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the count is unknown, which becomes one thread.
    return hw == 0 ? 1 : static_cast<int>(hw);
}

}  // namespace

int get_num_threads() {
    const int n = g_threads.load(std::memory_order_relaxed);
    return n > 0 ? n : default_threads();
}

void set_num_threads(int n) { g_threads.store(n > 0 ? n : 0, std::memory_order_relaxed); }

void set_interrupt_check(void (*check)()) { g_interrupt_check.store(check); }

// Shared state of one parallel_feeds call.
struct FeedState {
    FeedState(size_t n_, size_t chunk_, void (*check_)()) : n(n_), chunk(chunk_), check(check_) {}

    size_t n;
    size_t chunk;
    void (*check)();
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable done_cv;
    size_t running = 0;
    std::exception_ptr error;
    // Only the calling thread reads or writes this, so it needs no lock.
    std::chrono::steady_clock::time_point last_poll = std::chrono::steady_clock::now();  // calling thread only

    void fail(std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mu);
        // Only the first error is kept; later ones are dropped.
        if (!error) error = e;
        stop.store(true, std::memory_order_relaxed);
    }

    // The interrupt check, at most every kPollInterval; calling thread only.
    void poll() {
        if (check == nullptr || stop.load(std::memory_order_relaxed)) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_poll < kPollInterval) return;
        last_poll = now;
        try {
            check();
        } catch (...) {
            fail(std::current_exception());
        }
    }
};

bool ChunkFeed::next(size_t& begin, size_t& end) {
    if (caller_) state_.poll();
    if (state_.stop.load(std::memory_order_relaxed)) return false;
    // Racing threads may push next far past n; the b >= n test turns every such overshoot into the
    // end of the feed.
    const size_t b = state_.next.fetch_add(state_.chunk, std::memory_order_relaxed);
    if (b >= state_.n) return false;
    begin = b;
    // The last chunk may be short: n = 300 and chunk = 128 give [0,128), [128,256), [256,300).
    end = std::min(state_.n, b + state_.chunk);
    return true;
}

bool ChunkFeed::stopping() const { return state_.stop.load(std::memory_order_relaxed); }

void parallel_feeds(size_t n, size_t chunk, const std::function<void(ChunkFeed&)>& body) {
    if (n == 0) return;
    chunk = std::max<size_t>(chunk, 1);
    // Ceiling division that cannot overflow: n = 300, chunk = 128 gives 3, and threads is capped
    // at that.
    const size_t chunks = (n - 1) / chunk + 1;
    const size_t threads = std::min(static_cast<size_t>(get_num_threads()), chunks);

    FeedState state(n, chunk, g_interrupt_check.load());
    auto run = [&state, &body](bool caller) {
        ChunkFeed feed(state, caller);
        try {
            body(feed);
        } catch (...) {
            state.fail(std::current_exception());
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (size_t t = 1; t < threads; ++t) {
        {
            std::lock_guard<std::mutex> lock(state.mu);
            // Counted before the helper starts, so the wait loop cannot see zero before the helper
            // has finished.
            ++state.running;
        }
        try {
            helpers.emplace_back([&state, &run] {
                run(false);
                std::lock_guard<std::mutex> lock(state.mu);
                --state.running;
                state.done_cv.notify_all();
            });
        } catch (...) {  // fewer threads than asked for: the others share the work
            // The thread never started, so its count is taken back.
            std::lock_guard<std::mutex> lock(state.mu);
            --state.running;
            break;
        }
    }

    // The calling thread works too, and answers interrupts between its chunks
    // and while it waits for the others.
    run(true);
    {
        std::unique_lock<std::mutex> lock(state.mu);
        while (state.running > 0) {
            // The timeout lets poll run every interval even if no helper finishes; the lock is
            // dropped around poll because fail takes mu.
            state.done_cv.wait_for(lock, kPollInterval);
            lock.unlock();
            state.poll();
            lock.lock();
        }
    }
    for (std::thread& t : helpers) t.join();
    if (state.error) std::rethrow_exception(state.error);
}

void parallel_chunks(size_t n, size_t chunk, const std::function<void(size_t, size_t)>& body) {
    parallel_feeds(n, chunk, [&body](ChunkFeed& feed) {
        size_t begin = 0;
        size_t end = 0;
        while (feed.next(begin, end)) body(begin, end);
    });
}

void run_both(const std::function<void()>& a, const std::function<void()>& b) {
    // With fewer than two threads, both run in turn on the caller.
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
    // When both throw, a's exception is the one rethrown.
    if (error_a) std::rethrow_exception(error_a);
    if (error_b) std::rethrow_exception(error_b);
}

}  // namespace strellis
