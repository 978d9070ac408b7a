// Host worker threads of walk requests and index builds: the thread count,
// a parallel loop over chunks of independent rows, and cooperative
// cancellation driven by an interrupt check of the calling thread.
#pragma once

#include <cstddef>
#include <functional>

namespace strellis {

/// Threads used by host requests: the value set by set_num_threads, else the
/// environment variable STRELLIS_NUM_THREADS, else every hardware thread.
int get_num_threads();

/// n > 0 fixes the thread count; n <= 0 returns to the default.
void set_num_threads(int n);

/// Installs a check the calling thread of a request runs every few tens of
/// milliseconds while workers run; it interrupts the request by throwing.
/// Null removes it. Install once, before requests run.
void set_interrupt_check(void (*check)());

/// Runs body(begin, end) over [0, n) in chunks of `chunk` rows on up to
/// get_num_threads() threads, the calling thread included. If a body or the
/// interrupt check throws, the remaining chunks are abandoned, every worker is
/// joined and the first exception is rethrown.
void parallel_chunks(size_t n, size_t chunk, const std::function<void(size_t, size_t)>& body);

struct FeedState;

/// One worker's supply of row chunks in parallel_feeds.
class ChunkFeed {
public:
    explicit ChunkFeed(FeedState& state, bool caller) : state_(state), caller_(caller) {}
    /// The next chunk [begin, end); false once every chunk is taken or the
    /// request is stopping. The calling thread runs the interrupt check here.
    bool next(size_t& begin, size_t& end);
    /// Whether the request is stopping (a failure elsewhere or an interrupt):
    /// the rows in hand may then be abandoned.
    bool stopping() const;

private:
    FeedState& state_;
    bool caller_;
};

/// Runs body(feed) once on each of up to get_num_threads() threads, the
/// calling thread included; the bodies share the chunks of `chunk` rows of
/// [0, n) through their feeds, so a body can keep rows in hand across chunks.
/// Failures and interrupts as in parallel_chunks.
void parallel_feeds(size_t n, size_t chunk, const std::function<void(ChunkFeed&)>& body);

/// Runs two tasks, on two threads when more than one is allowed.
void run_both(const std::function<void()>& a, const std::function<void()>& b);

}  // namespace strellis
