#include "core/graph/stream_store.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/host/parallel.hpp"

namespace strellis {

namespace {

// Room for `need` elements and half as many more, so the next move comes
// after a third of the block has been appended.
size_t grown(size_t need) { return need + need / 2; }

// A run that moves in a store that only grows (its window unbounded) takes
// half again and two more: its node keeps gaining entries, and a short run
// (most nodes of a power-law graph) would otherwise move with nearly every
// batch that touches it, each move leaving garbage for a compaction to copy.
// In a window that slides a run's length holds steady: a quarter more is
// room enough, and more would stay as slack.
size_t grown_run(size_t need, bool growing) { return growing ? grown(need) + 2 : need + need / 4; }

// A log, ring or arena that must grow, or an arena compacted, keeps a quarter
// of its contents free: the next growth or compaction comes after that much
// has been claimed, and is paid for by it. Growth where the block stands
// copies little (large blocks are remapped), so a growing store needs no more.
size_t with_headroom(size_t need) { return std::max<size_t>(need + need / 4, 64); }

// A node's block after a compacting rewrite: its live entries and the new
// ones, with a quarter more room (blocks of nodes that shrank give room back).
// In a window that slides, runs of one to three get none: most nodes of a
// sparse window hold that few and keep as many, and a spare slot each would
// add half again to the arena. A store that only grows keeps one more.
size_t trimmed(size_t need, size_t cap, bool growing) { return std::min(cap, need + need / 4 + (growing ? 1 : 0)); }

#ifdef STRELLIS_FAULT_INJECTION
size_t g_arena_limit = kMaxArenaPositions;
size_t arena_limit() noexcept { return g_arena_limit; }
#else
constexpr size_t arena_limit() noexcept { return kMaxArenaPositions; }
#endif

// Refuses an arena of n elements when its positions would not fit a NodeSpan.
void check_arena(size_t n) {
    if (n <= arena_limit()) return;
    throw std::runtime_error("add_edges: one direction of the host index would need more than " +
                             std::to_string(arena_limit()) +
                             " entries or timestamp groups, node blocks included; keep a shorter window "
                             "(max_time_capacity) or split the graph");
}

// A position or block bound within a checked arena.
uint32_t pos(size_t x) noexcept { return static_cast<uint32_t>(x); }

template <typename T>
void move_n(const T* from, size_t n, T* to) noexcept {
    if (n > 0 && from != to) std::memmove(to, from, n * sizeof(T));
}

// Sorts n pairs stably by their high words, which are at most `top`: an LSD
// radix on 11-bit digits, as many as `top` needs (a digit's 2048 counters and
// write streams stay in the first-level cache), every digit counted in one
// read. The pairs end in `a` or `tmp`: returns which.
uint64_t* sort_by_high_word(uint64_t* a, uint64_t* tmp, size_t n, uint32_t top) noexcept {
    constexpr unsigned kBits = 11;
    constexpr size_t kBuckets = size_t{1} << kBits;
    constexpr unsigned kMaxDigits = (32 + kBits - 1) / kBits;
    unsigned digits = 0;
    while (digits < kMaxDigits && (uint64_t{top} >> (kBits * digits)) > 0) ++digits;
    size_t count[kMaxDigits][kBuckets] = {};
    for (size_t i = 0; i < n; ++i) {
        const auto key = static_cast<uint32_t>(a[i] >> 32);
        for (unsigned d = 0; d < digits; ++d) ++count[d][(key >> (kBits * d)) & (kBuckets - 1)];
    }
    for (unsigned d = 0; d < digits; ++d) {
        size_t sum = 0;
        for (size_t b = 0; b < kBuckets; ++b) {
            const size_t c = count[d][b];
            count[d][b] = sum;
            sum += c;
        }
        const unsigned shift = 32 + kBits * d;
        for (size_t i = 0; i < n; ++i) tmp[count[d][(a[i] >> shift) & (kBuckets - 1)]++] = a[i];
        std::swap(a, tmp);
    }
    return a;
}

// Positions 0..n-1 stably ordered by keys[i] (non-negative ids), a stable
// sort for short inputs. The keys come out sorted too.
std::vector<size_t> order_by_node(const std::vector<int32_t>& keys, std::vector<int32_t>& sorted) {
    const size_t n = keys.size();
    std::vector<size_t> order(n);
    sorted.resize(n);
    if (n < 4096 || n > 0xffffffffu) {
        for (size_t i = 0; i < n; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&keys](size_t a, size_t b) { return keys[a] < keys[b]; });
        for (size_t i = 0; i < n; ++i) sorted[i] = keys[order[i]];
        return order;
    }
    uint32_t top = 0;
    std::vector<uint64_t> a(n);
    for (size_t i = 0; i < n; ++i) {
        const auto k = static_cast<uint32_t>(keys[i]);
        top = std::max(top, k);
        a[i] = (uint64_t{k} << 32) | i;
    }
    std::vector<uint64_t> tmp(n);
    const uint64_t* by_key = sort_by_high_word(a.data(), tmp.data(), n, top);
    for (size_t i = 0; i < n; ++i) {
        order[i] = static_cast<size_t>(by_key[i] & 0xffffffffu);
        sorted[i] = static_cast<int32_t>(by_key[i] >> 32);
    }
    return order;
}

// Zeroes entries [old_n, n) of a per-node array grown for new ids.
template <typename T>
void zero_new_nodes(HostBuffer<T>& b, size_t old_n, size_t n) noexcept {
    if (n > old_n) std::memset(static_cast<void*>(b.data() + old_n), 0, (n - old_n) * sizeof(T));
}

// ---- Bulk build of one direction: a counting sort of entries by node, as
// compact as the flat layout (every block exactly full). Allocation happens in
// the calling thread; the fills may run on two threads at once.
class DirectionBuild {
public:
    DirectionBuild(const int32_t* src, const int32_t* dst, const int64_t* ts, size_t m, size_t nodes, bool directed,
                   bool by_target, bool growing, DirectionStore& d)
        : src_(src), dst_(dst), ts_(ts), m_(m), n_(nodes), directed_(directed), by_target_(by_target),
          growing_(growing), d_(d) {}

    void allocate_entries() {
        entries_ = directed_ ? m_ : 2 * m_;
        offsets_.allocate_zeroed(n_ + 1);
        blocks_.allocate(n_ + 1);
        cursor_.allocate(n_);
        group_offsets_.allocate_zeroed(n_ + 1);
        d_.spans.allocate(n_);
    }

    void sort_entries() {
        size_t* off = offsets_.data();
        const int32_t* keys = by_target_ ? dst_ : src_;
        if (directed_) {
            for (size_t e = 0; e < m_; ++e) ++off[static_cast<size_t>(keys[e]) + 1];
        } else {
            for (size_t e = 0; e < m_; ++e) {
                ++off[static_cast<size_t>(src_[e]) + 1];
                ++off[static_cast<size_t>(dst_[e]) + 1];
            }
        }
        for (size_t v = 1; v <= n_; ++v) off[v] += off[v - 1];
        // Every node's block keeps a quarter free, as after a compacting rewrite.
        size_t* blocks = blocks_.data();
        blocks[0] = 0;
        for (size_t v = 0; v < n_; ++v) {
            const size_t live = off[v + 1] - off[v];
            blocks[v + 1] = blocks[v] + (live > 0 ? trimmed(live, SIZE_MAX, growing_) : 0);
        }
    }

    void allocate_arena() {
        check_arena(blocks_.data()[n_]);
        d_.entries.allocate(blocks_.data()[n_]);
        sorted_ts_.allocate(blocks_.data()[n_]);
    }

    void fill_entries() {
        const size_t* off = offsets_.data();
        const int32_t* keys = by_target_ ? dst_ : src_;
        size_t* cur = cursor_.data();
        uint32_t* entries = d_.entries.data();
        int64_t* sts = sorted_ts_.data();
        const size_t* blocks = blocks_.data();
        std::memcpy(cur, blocks, n_ * sizeof(size_t));
        // Position order in, position order out: each node's entries come out
        // ascending, at the start of its block, their timestamps beside them.
        if (directed_) {
            for (size_t e = 0; e < m_; ++e) {
                const size_t at = cur[keys[e]]++;
                entries[at] = pos(e);
                sts[at] = ts_[e];
            }
        } else {
            for (size_t e = 0; e < m_; ++e) {
                const size_t a = cur[src_[e]]++;
                entries[a] = pos(e);
                sts[a] = ts_[e];
                const size_t b = cur[dst_[e]]++;
                entries[b] = pos(e);
                sts[b] = ts_[e];
            }
        }
        size_t* goff = group_offsets_.data();
        for (size_t v = 0; v < n_; ++v) {
            const size_t first = blocks[v];
            const size_t last = first + (off[v + 1] - off[v]);
            size_t runs = first < last ? 1 : 0;
            for (size_t j = first + 1; j < last; ++j) runs += sts[j] != sts[j - 1];
            goff[v + 1] = goff[v] + (runs > 0 ? trimmed(runs, SIZE_MAX, growing_) : 0);
            live_groups_ += runs;
        }
        groups_ = goff[n_];
    }

    void allocate_groups() {
        check_arena(groups_);
        d_.group_starts.allocate(groups_);
        d_.group_stamps.allocate(groups_);
    }

    void fill_groups() {
        const size_t* off = offsets_.data();
        const size_t* goff = group_offsets_.data();
        const size_t* blocks = blocks_.data();
        const int64_t* sts = sorted_ts_.data();
        uint32_t* starts = d_.group_starts.data();
        int64_t* stamps = d_.group_stamps.data();
        NodeSpan* spans = d_.spans.data();
        for (size_t v = 0; v < n_; ++v) {
            size_t slot = goff[v];
            const size_t first = blocks[v];
            const size_t last = first + (off[v + 1] - off[v]);
            for (size_t j = first; j < last; ++j) {
                if (j == first || sts[j] != sts[j - 1]) {
                    starts[slot] = pos(j);
                    stamps[slot++] = sts[j];
                }
            }
            const size_t live = off[v + 1] - off[v];
            // A node without entries holds no blocks, as one that loses its
            // last entry later: positions it kept would lie past the used
            // part once an arena is compacted and shrunk.
            spans[v] = live == 0 ? NodeSpan{0, 0, 0, 0, 0, 0, 0, 0}
                                 : NodeSpan{pos(goff[v]),   pos(slot),          pos(blocks[v]), pos(blocks[v] + live),
                                            pos(blocks[v]), pos(blocks[v + 1]), pos(goff[v]),   pos(goff[v + 1])};
        }
    }

    void finish() noexcept {
        d_.num_entries = entries_;
        d_.entries_used = d_.entry_room = blocks_.data()[n_];
        d_.num_groups = live_groups_;
        d_.groups_used = d_.group_room = groups_;
        blocks_.reset();
        offsets_.reset();
        sorted_ts_.reset();
        cursor_.reset();
        group_offsets_.reset();
    }

private:
    const int32_t* src_;
    const int32_t* dst_;
    const int64_t* ts_;
    size_t m_;
    size_t n_;
    bool directed_;
    bool by_target_;
    bool growing_;
    DirectionStore& d_;
    size_t entries_ = 0;
    size_t groups_ = 0;  // group room, summed over the blocks
    size_t live_groups_ = 0;
    HostBuffer<size_t> offsets_;
    HostBuffer<size_t> blocks_;  // node v's entry block starts at entry v
    HostBuffer<int64_t> sorted_ts_;
    HostBuffer<size_t> cursor_;
    HostBuffer<size_t> group_offsets_;
};

void build_adjacency(const int32_t* src, const int32_t* dst, size_t m, size_t n, bool directed, AdjacencyStore& a) {
    // Counting sort of (owner, neighbour) pairs by owner, then each owner's
    // run sorted and folded into (neighbour, multiplicity).
    HostBuffer<size_t> bounds;
    bounds.allocate_zeroed(n + 1);
    size_t* b = bounds.data();
    for (size_t e = 0; e < m; ++e) {
        ++b[static_cast<size_t>(src[e]) + 1];
        if (!directed) ++b[static_cast<size_t>(dst[e]) + 1];
    }
    for (size_t v = 1; v <= n; ++v) b[v] += b[v - 1];
    a.neighbours.allocate(b[n]);
    a.counts.allocate(b[n]);
    a.spans.allocate(n);
    a.rooms.allocate(n);
    int32_t* nb = a.neighbours.data();
    uint32_t* cnt = a.counts.data();
    {
        HostBuffer<size_t> cursor;
        cursor.allocate(n);
        size_t* cur = cursor.data();
        std::memcpy(cur, b, n * sizeof(size_t));
        for (size_t e = 0; e < m; ++e) {
            nb[cur[src[e]]++] = dst[e];
            if (!directed) nb[cur[dst[e]]++] = src[e];
        }
    }
    size_t nnz = 0;
    for (size_t v = 0; v < n; ++v) {
        int32_t* first = nb + b[v];
        int32_t* last = nb + b[v + 1];
        std::sort(first, last);
        size_t k = 0;
        for (int32_t* p = first; p < last; ++p) {
            if (k > 0 && first[k - 1] == *p) {
                ++cnt[b[v] + k - 1];
            } else {
                first[k] = *p;
                cnt[b[v] + k] = 1;
                ++k;
            }
        }
        // The block keeps the room of the pairs folded away.
        a.spans.data()[v] = {b[v], b[v] + k};
        a.rooms.data()[v] = {b[v], b[v + 1]};
        nnz += k;
    }
    a.used = a.room = b[n];
    a.nnz = nnz;
}

}  // namespace

#ifdef STRELLIS_FAULT_INJECTION
void set_arena_limit_for_testing(size_t elements) { g_arena_limit = elements; }
#endif

void StreamStore::build(HostBuffer<int32_t>&& src, HostBuffer<int32_t>&& dst, HostBuffer<int64_t>&& ts, size_t n,
                        bool directed, bool node2vec, bool grows_only) {
    StreamStore s;
    s.directed_ = directed;
    s.node2vec_ = node2vec;
    if (n == 0) {
        *this = std::move(s);
        return;
    }
    const int32_t* S = src.data();
    const int32_t* D = dst.data();
    const int64_t* T = ts.data();

    int32_t max_id = -1;
    for (size_t e = 0; e < n; ++e) max_id = std::max({max_id, S[e], D[e]});
    const size_t nodes = static_cast<size_t>(max_id) + 1;
    s.node_capacity_ = nodes;
    s.max_node_id_ = max_id;
    s.flags_.allocate_zeroed(nodes);
    int32_t* flags = s.flags_.data();
    for (size_t e = 0; e < n; ++e) {
        flags[S[e]] = 1;
        flags[D[e]] = 1;
    }
    for (size_t v = 0; v < nodes; ++v) s.num_active_ += static_cast<size_t>(flags[v]);

    size_t groups = 1;
    for (size_t i = 1; i < n; ++i) groups += T[i] != T[i - 1];
    s.ring_slots_.allocate(with_headroom(groups));
    s.ring_stamps_.allocate(with_headroom(groups));
    size_t g = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i == 0 || T[i] != T[i - 1]) {
            s.ring_slots_.data()[g] = pos(i);
            s.ring_stamps_.data()[g++] = T[i];
        }
    }
    s.ring_count_ = groups;
    s.ring_capacity_ = s.ring_slots_.size();

    DirectionBuild out(S, D, T, n, nodes, directed, false, grows_only, s.out_);
    if (directed) {
        DirectionBuild in(S, D, T, n, nodes, true, true, grows_only, s.in_);
        out.allocate_entries();
        in.allocate_entries();
        run_both([&] { out.sort_entries(); }, [&] { in.sort_entries(); });
        out.allocate_arena();
        in.allocate_arena();
        run_both([&] { out.fill_entries(); }, [&] { in.fill_entries(); });
        out.allocate_groups();
        in.allocate_groups();
        run_both([&] { out.fill_groups(); }, [&] { in.fill_groups(); });
        out.finish();
        in.finish();
    } else {
        out.allocate_entries();
        out.sort_entries();
        out.allocate_arena();
        out.fill_entries();
        out.allocate_groups();
        out.fill_groups();
        out.finish();
    }
    if (node2vec) build_adjacency(S, D, n, nodes, directed, s.adj_);

    s.src_ = std::move(src);
    s.dst_ = std::move(dst);
    s.ts_ = std::move(ts);
    s.count_ = n;
    // Slots are 32-bit in the arenas: the log never holds more than they can name.
    s.capacity_ = std::min({s.src_.size(), s.dst_.size(), s.ts_.size(), arena_limit()});
    *this = std::move(s);
}

namespace {

// How many touched nodes ahead the per-node reads are prefetched: a node's
// span far ahead, the lines found through it (run tails) nearer, once the
// span has arrived.
constexpr size_t kAhead = 8;
constexpr size_t kFar = 4 * kAhead;
constexpr size_t kNear = 2 * kAhead;

// Whether an arena that must take `relocated` more elements is compacted in
// place first (when a quarter of its used part is garbage); grows it, keeping
// its contents, when the moves would not fit or would leave less than an
// eighth free. Blocks the batch gives back (nodes that lose their last entry)
// leave with compaction, but are not counted here: planning reads only the
// nodes that gain entries, so the room it asks for is an upper bound.
// In a store that only grows (`growing`) the moves keep coming at the rate
// the arena fills, so it keeps a quarter free and grows with twice the
// headroom: with an eighth, it compacted about twice as often, each time
// copying the whole arena. A sliding window would keep that headroom as
// garbage and slack, so it keeps the leaner rule.
template <typename Grow>
bool plan_arena(size_t used, size_t room, size_t size, size_t relocated, bool growing, Grow grow) {
    if (used + relocated <= size) return false;
    const bool compact = used - room >= used / 4;
    const size_t need = (compact ? room : used) + relocated;
    const size_t spare = growing ? need / 4 : need / 8;
    if (need + spare > size) {
        check_arena(need);
        grow(std::min(with_headroom(need + (growing ? need / 4 : 0)), arena_limit()));
    }
    return compact;
}

// Keys and stamps of entries reordered by node, each node's in time order.
void order_entries(const std::vector<int32_t>& keys, const std::vector<int64_t>& stamps, std::vector<int32_t>& out_keys,
                   std::vector<int64_t>& out_stamps) {
    out_stamps.resize(keys.size());
    const std::vector<size_t> by_node = order_by_node(keys, out_keys);
    for (size_t i = 0; i < keys.size(); ++i) out_stamps[i] = stamps[by_node[i]];
}

// Counts the entries of node v at the front of keys[i..] and their distinct
// timestamps (the lists hold whole groups), advancing i past them.
void count_node_entries(const std::vector<int32_t>& keys, const std::vector<int64_t>& stamps, int32_t v, size_t& i,
                        uint32_t& entries, uint32_t& groups) {
    while (i < keys.size() && keys[i] == v) {
        groups += entries == 0 || stamps[i] != stamps[i - 1];
        ++entries;
        ++i;
    }
}

// The evicted, the popped and the new entries of one direction, node by node.
void plan_direction(DirectionStore& d, size_t node_capacity, int64_t newest, const std::vector<int32_t>& evicted_keys,
                    const std::vector<int64_t>& evicted_stamps, const std::vector<int32_t>& popped_keys,
                    const std::vector<int64_t>& popped_stamps, const std::vector<int32_t>& add_keys,
                    const std::vector<size_t>& add_slots, const std::vector<int64_t>& add_stamps, bool growing,
                    DirectionPlan& p) {
    // Every count and position below fits the 32 bits of an arena's.
    check_arena(add_keys.size());
    // Evicted entries by node, each node's in time order: they are its oldest
    // entries, whole groups, so their distinct timestamps count the groups it
    // loses. Popped ones, the same at the newest end.
    std::vector<int32_t> ev;
    std::vector<int64_t> ev_ts;
    order_entries(evicted_keys, evicted_stamps, ev, ev_ts);
    std::vector<int32_t> pop;
    std::vector<int64_t> pop_ts;
    order_entries(popped_keys, popped_stamps, pop, pop_ts);
    std::vector<int32_t> adds;  // add_keys by node
    const std::vector<size_t> order = order_by_node(add_keys, adds);
    p.add_slots.resize(order.size());
    p.add_stamps.resize(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        p.add_slots[i] = add_slots[order[i]];
        p.add_stamps[i] = add_stamps[order[i]];
    }

    // The touched nodes, ascending, with what they lose and gain, each
    // settled against its span kFar nodes after its record is made: the
    // nodes lie apart, so the span reads are misses worth overlapping, and
    // the records settled are still in the cache. A node's last group is
    // read only when the batch's first timestamp for it could equal its
    // newest stored one (no stored edge is newer than `newest`, no new one
    // older), and then prefetched from a span that has arrived by then.
    // Records are written field by field, never copied whole: a wide load of
    // fields just stored one by one waits for every older store to commit,
    // and older stores miss.
    const int64_t* stamps = d.group_stamps.data();
    const NodeSpan* all_spans = d.spans.data();
    size_t relocated_entries = 0;
    size_t relocated_groups = 0;
    const auto may_extend = [&p, newest](const NodeChange& c) {
        return c.add_end > c.add_begin && p.add_stamps[c.add_begin] <= newest;
    };
    const auto settle = [&](size_t x) {
        if (x + kNear < p.nodes.size()) {
            const NodeChange& a = p.nodes[x + kNear];
            if (a.node_known && may_extend(a)) {
                const NodeSpan& ahead = all_spans[a.node];
                const size_t end = ahead.group_end - a.popped_groups;
                if (end > ahead.group_begin) __builtin_prefetch(stamps + end - 1);
            }
        }
        NodeChange& c = p.nodes[x];
        NodeSpan& s = c.span;
        if (c.node_known) s = all_spans[c.node];
        if (c.add_end == c.add_begin) return;  // it only loses entries: nothing to reserve
        const size_t first_kept = s.entry_begin + c.removed;
        const size_t g = s.group_begin + c.removed_groups;
        const size_t entry_end = s.entry_end - c.popped;
        const size_t group_end = s.group_end - c.popped_groups;
        bool has_last = g < group_end && may_extend(c);
        int64_t last = has_last ? stamps[group_end - 1] : 0;
        c.extends = has_last && p.add_stamps[c.add_begin] == last;
        uint32_t added_groups = 0;
        for (size_t k = c.add_begin; k < c.add_end; ++k) {
            added_groups += !has_last || p.add_stamps[k] != last;
            has_last = true;
            last = p.add_stamps[k];
        }
        c.added_groups = added_groups;
        const size_t add = c.add_end - c.add_begin;
        const size_t live = entry_end - first_kept;
        const size_t live_groups = group_end - g;
        const size_t cap = s.entry_cap_end - s.entry_cap_begin;
        const size_t gcap = s.group_cap_end - s.group_cap_begin;
        // In place when the tail has room; slide over the trimmed front
        // when that leaves an eighth free (a slide copies the run, paid for
        // by the appends since the last one); else move with room to grow.
        const size_t need = live + add;
        if (entry_end + add > s.entry_cap_end && !(need <= cap && cap - need >= cap / 8)) {
            // Past 32 bits the arena below refuses the batch.
            const size_t moved = grown_run(need, growing);
            relocated_entries += moved;
            c.entry_cap = pos(moved);
        }
        const size_t gneed = live_groups + added_groups;
        if (added_groups > 0 && group_end + added_groups > s.group_cap_end &&
            !(gneed <= gcap && gcap - gneed >= gcap / 8)) {
            const size_t moved = grown_run(gneed, growing);
            relocated_groups += moved;
            c.group_cap = pos(moved);
        }
    };
    p.nodes.reserve(ev.size() + pop.size() + order.size());
    size_t i = 0;
    size_t q = 0;
    size_t j = 0;
    constexpr int32_t kNone = INT32_MAX;
    while (i < ev.size() || q < pop.size() || j < adds.size()) {
        const int32_t v = std::min({i < ev.size() ? ev[i] : kNone, q < pop.size() ? pop[q] : kNone,
                                    j < adds.size() ? adds[j] : kNone});
        uint32_t removed = 0;
        uint32_t removed_groups = 0;
        uint32_t popped = 0;
        uint32_t popped_groups = 0;
        count_node_entries(ev, ev_ts, v, i, removed, removed_groups);
        count_node_entries(pop, pop_ts, v, q, popped, popped_groups);
        const size_t add_begin = j;
        while (j < adds.size() && adds[j] == v) ++j;
        const bool known = static_cast<size_t>(v) < node_capacity;
        if (known) __builtin_prefetch(all_spans + v);
        NodeChange& c = p.nodes.emplace_back();  // zeroed
        c.node = v;
        c.node_known = known;
        c.removed = removed;
        c.removed_groups = removed_groups;
        c.popped = popped;
        c.popped_groups = popped_groups;
        c.add_begin = pos(add_begin);
        c.add_end = pos(j);
        if (p.nodes.size() > kFar) settle(p.nodes.size() - 1 - kFar);
    }
    for (size_t x = p.nodes.size() > kFar ? p.nodes.size() - kFar : 0; x < p.nodes.size(); ++x) settle(x);
    p.emptiness_changed.reserve(p.nodes.size());

    p.compact_entries = plan_arena(d.entries_used, d.entry_room, d.entries.size(), relocated_entries,
                                   growing, [&d](size_t n) {
                                       d.entries.grow_huge(n);
                                   });
    // The two group arrays grow one after the other; when the second grow fails
    // the first stays larger, so their common size is the arena's capacity.
    const size_t group_capacity = std::min(d.group_starts.size(), d.group_stamps.size());
    p.compact_groups = plan_arena(d.groups_used, d.group_room, group_capacity, relocated_groups, growing, [&d](size_t n) {
                                      d.group_starts.grow_huge(n);
                                      d.group_stamps.grow_huge(n);
                                  });
    p.shrink = !growing;
    if (p.compact_entries || p.compact_groups) {
        p.order.allocate(node_capacity);
        p.order_scratch.allocate(node_capacity);
        p.touched.allocate_zeroed((node_capacity + 63) / 64);
    }
}

// Moves a node's live entries to [at, at + live) of `to` (its block becoming
// [at, at + cap)), renumbering its group starts.
void move_entries(DirectionStore& d, NodeSpan& s, uint32_t* to, size_t at, size_t cap) noexcept {
    const size_t live = s.entry_end - s.entry_begin;
    move_n(d.entries.data() + s.entry_begin, live, to + at);
    uint32_t* starts = d.group_starts.data();
    for (size_t g = s.group_begin; g < s.group_end; ++g) starts[g] = pos(starts[g] - s.entry_begin + at);
    s.entry_begin = pos(at);
    s.entry_end = pos(at + live);
    s.entry_cap_begin = pos(at);
    s.entry_cap_end = pos(at + cap);
}

void move_groups(DirectionStore& d, NodeSpan& s, uint32_t* to_starts, int64_t* to_stamps, size_t at,
                 size_t cap) noexcept {
    const size_t live = s.group_end - s.group_begin;
    move_n(d.group_starts.data() + s.group_begin, live, to_starts + at);
    move_n(d.group_stamps.data() + s.group_begin, live, to_stamps + at);
    s.group_begin = pos(at);
    s.group_end = pos(at + live);
    s.group_cap_begin = pos(at);
    s.group_cap_end = pos(at + cap);
}

bool released(const NodeSpan& s, const NodeChange& c) {
    return c.add_begin == c.add_end && s.entry_begin == s.entry_end;
}

// Appends a node's new entries, extending its last group or opening new ones.
void append_entries(DirectionStore& d, NodeSpan& s, const NodeChange& c, const DirectionPlan& p) noexcept {
    uint32_t* entries = d.entries.data();
    uint32_t* starts = d.group_starts.data();
    int64_t* stamps = d.group_stamps.data();
    // Whether the first new entry joins the last group was settled while
    // planning, so its timestamp need not be read again.
    bool has_last = c.extends;
    int64_t last = has_last ? p.add_stamps[c.add_begin] : 0;
    for (size_t k = c.add_begin; k < c.add_end; ++k) {
        const int64_t t = p.add_stamps[k];
        if (!has_last || t != last) {
            starts[s.group_end] = s.entry_end;
            stamps[s.group_end++] = t;
        }
        has_last = true;
        last = t;
        entries[s.entry_end++] = pos(p.add_slots[k]);
    }
}

// One of the two blocks a node holds in a direction (its entries or its
// groups), with the arena bookkeeping that goes with it.
struct BlockKind {
    bool groups;
    uint32_t NodeSpan::*begin;
    uint32_t NodeSpan::*end;
    uint32_t NodeSpan::*cap_begin;
    uint32_t NodeSpan::*cap_end;
    size_t DirectionStore::*used;
    size_t DirectionStore::*room;
    uint32_t NodeChange::*planned;  // new block size, 0: stays

    size_t cap(const NodeSpan& s) const { return size_t{s.*cap_end} - s.*cap_begin; }
    size_t adding(const NodeChange& c) const { return groups ? c.added_groups : c.add_end - c.add_begin; }
    void clear(NodeSpan& s) const { s.*begin = s.*end = s.*cap_begin = s.*cap_end = 0; }
};

constexpr BlockKind kEntryBlocks{false, &NodeSpan::entry_begin, &NodeSpan::entry_end, &NodeSpan::entry_cap_begin,
                                 &NodeSpan::entry_cap_end, &DirectionStore::entries_used, &DirectionStore::entry_room,
                                 &NodeChange::entry_cap};
constexpr BlockKind kGroupBlocks{true, &NodeSpan::group_begin, &NodeSpan::group_end, &NodeSpan::group_cap_begin,
                                 &NodeSpan::group_cap_end, &DirectionStore::groups_used, &DirectionStore::group_room,
                                 &NodeChange::group_cap};

// Moves a node's block of kind k to [at, at + cap) of its arena.
void move_block(DirectionStore& d, NodeSpan& s, const BlockKind& k, size_t at, size_t cap) noexcept {
    if (k.groups) {
        move_groups(d, s, d.group_starts.data(), d.group_stamps.data(), at, cap);
    } else {
        move_entries(d, s, d.entries.data(), at, cap);
    }
}

// Gives back, moves to the end of its arena, or slides down over its trimmed
// front one of a node's blocks, as planned, so that the new elements fit.
void make_room(DirectionStore& d, NodeSpan& s, const NodeChange& c, const BlockKind& k) noexcept {
    const size_t cap = k.cap(s);
    const size_t planned = c.*k.planned;
    if (released(s, c)) {
        d.*k.room -= cap;
        k.clear(s);
    } else if (planned != 0) {
        move_block(d, s, k, d.*k.used, planned);
        d.*k.used += planned;
        d.*k.room += planned - cap;
    } else if (s.*k.end + k.adding(c) > s.*k.cap_end) {
        move_block(d, s, k, s.*k.cap_begin, cap);
    }
}

// Compacts one kind of block in place: blocks slide down in position order,
// untouched nodes trimmed, touched ones keeping their blocks (the plan's
// room for them was counted against those). Run after the evictions are
// applied and the blocks given back dropped, and before the appends, which
// then find the moved blocks where the plan expects room. Touched nodes have
// their bit in p.touched.
void compact_in_place(DirectionStore& d, DirectionPlan& p, const BlockKind& k, size_t nodes) noexcept {
    NodeSpan* spans = d.spans.data();
    // Blocks as (position, node) pairs, sorted by position.
    uint64_t* order = p.order.data();
    size_t n = 0;
    uint32_t top = 0;
    for (size_t v = 0; v < nodes; ++v) {
        if (k.cap(spans[v]) == 0) continue;
        const uint32_t at = spans[v].*k.cap_begin;
        top = std::max(top, at);
        order[n++] = (uint64_t{at} << 32) | v;
    }
    const uint64_t* sorted = sort_by_high_word(order, p.order_scratch.data(), n, top);
    // The nodes come in position order, scattered over the node arrays: their
    // spans are prefetched a few blocks ahead, and their runs
    // (and, for entries, the group starts renumbered with them) a little less.
    const uint64_t* touched = p.touched.data();
    size_t at = 0;
    constexpr size_t far = 4 * kAhead;
    constexpr size_t near = 2 * kAhead;
    for (size_t i = 0; i < n; ++i) {
        if (i + far < n) {
            __builtin_prefetch(spans + static_cast<uint32_t>(sorted[i + far]), 1);
        }
        if (i + near < n) {
            const NodeSpan& ahead = spans[static_cast<uint32_t>(sorted[i + near])];
            if (k.groups) {
                __builtin_prefetch(d.group_starts.data() + ahead.group_begin);
                __builtin_prefetch(d.group_stamps.data() + ahead.group_begin);
            } else {
                __builtin_prefetch(d.entries.data() + ahead.entry_begin);
                __builtin_prefetch(d.group_starts.data() + ahead.group_begin, 1);
            }
        }
        const size_t v = static_cast<uint32_t>(sorted[i]);
        NodeSpan& s = spans[v];
        size_t cap = k.cap(s);
        if ((touched[v / 64] >> (v % 64) & 1) == 0) cap = trimmed(s.*k.end - s.*k.begin, cap, !p.shrink);
        move_block(d, s, k, at, cap);
        at += cap;
    }
    d.*k.used = d.*k.room = at;
}

// Applies one direction: eviction, room for the new entries, the appends; one
// pass over the touched nodes unless an arena is rewritten in between.
void apply_direction(DirectionStore& d, DirectionPlan& p, size_t node_capacity) noexcept {
    NodeSpan* spans = d.spans.data();
    const bool compact = p.compact_entries || p.compact_groups;
    // The touched nodes' spans far ahead, to be written; nearer, the tails
    // the appends write, unless the run moves. Until a compaction the plan's
    // copies of the spans hold the positions, so no read waits on a span.
    const auto ahead = [&](size_t x, bool tails, bool planned) {
        if (x + kFar < p.nodes.size()) {
            __builtin_prefetch(spans + p.nodes[x + kFar].node, 1);
        }
        if (!tails || x + kNear >= p.nodes.size()) return;
        const NodeChange& a = p.nodes[x + kNear];
        const NodeSpan& s = planned ? a.span : spans[a.node];
        if (a.add_end > a.add_begin && a.entry_cap == 0) __builtin_prefetch(d.entries.data() + s.entry_end, 1);
        if (a.added_groups > 0 && a.group_cap == 0) {
            __builtin_prefetch(d.group_starts.data() + s.group_end, 1);
            __builtin_prefetch(d.group_stamps.data() + s.group_end, 1);
        }
    };
    // The live counts change once, after the loop, so that no store of one
    // node is read back by the next (loads of counters written per node wait
    // behind that node's stores, which miss).
    size_t removed_entries = 0;
    size_t removed_groups = 0;
    size_t added_groups = 0;
    for (size_t x = 0; x < p.nodes.size(); ++x) {
        ahead(x, !compact, true);
        const NodeChange& c = p.nodes[x];
        // Written whole from the plan's copy, then changed in place: its
        // fields are read back from the stores, never from memory.
        NodeSpan& s = spans[c.node];
        s = c.span;
        const size_t live = s.entry_end - s.entry_begin;
        if ((live > 0) != (live > size_t{c.removed} + c.popped || c.add_end > c.add_begin)) {
            p.emptiness_changed.push_back(c.node);  // reserved while planning
        }
        s.entry_begin += c.removed;
        s.group_begin += c.removed_groups;
        s.entry_end -= c.popped;
        s.group_end -= c.popped_groups;
        removed_entries += c.removed + c.popped;
        removed_groups += c.removed_groups + c.popped_groups;
        added_groups += c.added_groups;
        if (compact) {
            const auto v = static_cast<size_t>(c.node);
            if (v / 64 < p.touched.size()) p.touched.data()[v / 64] |= uint64_t{1} << (v % 64);
            if (released(s, c)) {  // out of the compaction's way
                make_room(d, s, c, kEntryBlocks);
                make_room(d, s, c, kGroupBlocks);
            }
            continue;
        }
        make_room(d, s, c, kEntryBlocks);
        make_room(d, s, c, kGroupBlocks);
        if (!released(s, c)) append_entries(d, s, c, p);
    }
    d.num_entries = d.num_entries - removed_entries + p.add_slots.size();
    d.num_groups = d.num_groups - removed_groups + added_groups;
    if (!compact) return;

    if (p.compact_entries) compact_in_place(d, p, kEntryBlocks, node_capacity);
    if (p.compact_groups) compact_in_place(d, p, kGroupBlocks, node_capacity);
    for (size_t x = 0; x < p.nodes.size(); ++x) {
        ahead(x, true, false);
        const NodeChange& c = p.nodes[x];
        NodeSpan& s = spans[c.node];
        make_room(d, s, c, kEntryBlocks);
        make_room(d, s, c, kGroupBlocks);
        if (!released(s, c)) append_entries(d, s, c, p);
    }
    // A sliding window's compacted arena gives back what lies beyond a third
    // more than its contents: the next compaction then comes when about a
    // quarter is garbage, not when the high-water mark of the window's
    // filling is reached again.
    if (p.shrink) {
        if (p.compact_entries) d.entries.shrink(std::max<size_t>(d.entries_used + d.entries_used / 3, 64));
        if (p.compact_groups) {
            const size_t n = std::max<size_t>(d.groups_used + d.groups_used / 3, 64);
            d.group_starts.shrink(n);
            d.group_stamps.shrink(n);
        }
    }
}

// (owner, neighbour) pairs of edges, as one sortable key.
uint64_t pair_key(int32_t owner, int32_t neighbour) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(owner)) << 32) | static_cast<uint32_t>(neighbour);
}

void plan_adjacency(const AdjacencyStore& a, size_t node_capacity, std::vector<std::pair<uint64_t, int64_t>>& changes,
                    AdjacencyPlan& p) {
    std::sort(changes.begin(), changes.end(),
              [](const std::pair<uint64_t, int64_t>& x, const std::pair<uint64_t, int64_t>& y) { return x.first < y.first; });
    size_t largest = 0;
    size_t relocated = 0;
    size_t freed = 0;
    for (size_t i = 0; i < changes.size();) {
        const int32_t owner = static_cast<int32_t>(changes[i].first >> 32);
        OwnerChange o{owner, p.neighbours.size(), 0, 0, 0, 0};
        const bool known = static_cast<size_t>(owner) < node_capacity;
        const NeighbourSpan s = known ? a.spans.data()[owner] : NeighbourSpan{0, 0};
        const NeighbourSpan r = known ? a.rooms.data()[owner] : NeighbourSpan{0, 0};
        const int32_t* nb = a.neighbours.data();
        while (i < changes.size() && static_cast<int32_t>(changes[i].first >> 32) == owner) {
            const uint64_t key = changes[i].first;
            int64_t delta = 0;
            for (; i < changes.size() && changes[i].first == key; ++i) delta += changes[i].second;
            if (delta == 0) continue;
            const int32_t x = static_cast<int32_t>(static_cast<uint32_t>(key));
            const int32_t* hit = std::lower_bound(nb + s.begin, nb + s.end, x);
            if (hit == nb + s.end || *hit != x) {
                ++o.inserted;
            } else if (static_cast<int64_t>(a.counts.data()[hit - nb]) + delta == 0) {
                ++o.removed;
            }
            p.neighbours.push_back(x);
            p.deltas.push_back(delta);
        }
        o.end = p.neighbours.size();
        if (o.end == o.begin) continue;
        const size_t need = s.end - s.begin + o.inserted - o.removed;
        const size_t cap = r.end - r.begin;
        if (o.inserted > 0 || o.removed > 0) largest = std::max(largest, need);
        if (need > cap) {
            o.cap = grown(need);
            relocated += o.cap;
            freed += cap;
        }
        p.owners.push_back(o);
    }
    p.merge_neighbours.resize(largest);
    p.merge_counts.resize(largest);
    if (a.used + relocated > a.neighbours.size()) {
        p.compact = true;
        const size_t n = with_headroom(a.room - freed + relocated);
        p.arena_neighbours.allocate_huge(n);
        p.arena_counts.allocate_huge(n);
    }
}

void apply_adjacency(AdjacencyStore& a, AdjacencyPlan& p, size_t node_capacity) noexcept {
    NeighbourSpan* spans = a.spans.data();
    NeighbourSpan* rooms = a.rooms.data();
    if (p.compact) {
        size_t at = 0;
        size_t k = 0;
        for (size_t v = 0; v < node_capacity; ++v) {
            const OwnerChange* o = k < p.owners.size() && static_cast<size_t>(p.owners[k].node) == v ? &p.owners[k++] : nullptr;
            size_t cap = rooms[v].end - rooms[v].begin;
            if (o != nullptr && o->cap != 0) cap = o->cap;
            const size_t len = spans[v].end - spans[v].begin;
            if (cap == 0) continue;
            move_n(a.neighbours.data() + spans[v].begin, len, p.arena_neighbours.data() + at);
            move_n(a.counts.data() + spans[v].begin, len, p.arena_counts.data() + at);
            spans[v] = {at, at + len};
            rooms[v] = {at, at + cap};
            at += cap;
        }
        a.neighbours = std::move(p.arena_neighbours);
        a.counts = std::move(p.arena_counts);
        a.used = a.room = at;
    }
    int32_t* nb = a.neighbours.data();
    uint32_t* cnt = a.counts.data();
    for (const OwnerChange& o : p.owners) {
        NeighbourSpan& s = spans[o.node];
        NeighbourSpan& r = rooms[o.node];
        if (o.inserted == 0 && o.removed == 0) {
            for (size_t j = o.begin; j < o.end; ++j) {
                const size_t at = static_cast<size_t>(std::lower_bound(nb + s.begin, nb + s.end, p.neighbours[j]) - nb);
                cnt[at] = static_cast<uint32_t>(static_cast<int64_t>(cnt[at]) + p.deltas[j]);
            }
            continue;
        }
        // Merge the run with its changes, dropping neighbours left with no edge.
        size_t out = 0;
        size_t x = s.begin;
        size_t j = o.begin;
        while (x < s.end || j < o.end) {
            if (j == o.end || (x < s.end && nb[x] < p.neighbours[j])) {
                p.merge_neighbours[out] = nb[x];
                p.merge_counts[out++] = cnt[x++];
            } else if (x == s.end || p.neighbours[j] < nb[x]) {
                p.merge_neighbours[out] = p.neighbours[j];
                p.merge_counts[out++] = static_cast<uint32_t>(p.deltas[j++]);
            } else {
                const int64_t c = static_cast<int64_t>(cnt[x]) + p.deltas[j++];
                if (c > 0) {
                    p.merge_neighbours[out] = nb[x];
                    p.merge_counts[out++] = static_cast<uint32_t>(c);
                }
                ++x;
            }
        }
        if (!p.compact && o.cap != 0) {
            a.room += o.cap - (r.end - r.begin);
            r = {a.used, a.used + o.cap};
            a.used += o.cap;
        }
        if (out == 0) {  // no neighbour left: give the block back
            a.room -= r.end - r.begin;
            r = {0, 0};
        }
        move_n(p.merge_neighbours.data(), out, nb + r.begin);
        move_n(p.merge_counts.data(), out, cnt + r.begin);
        s = {r.begin, r.begin + out};
        a.nnz = a.nnz + o.inserted - o.removed;
    }
}

}  // namespace

AppendPlan StreamStore::plan_append(size_t drop, size_t pop, const int32_t* src, const int32_t* dst,
                                    const int64_t* ts, size_t count, bool grows_only) {
    AppendPlan p;
    p.drop = drop;
    p.pop = pop;
    p.count = count;
    p.src = src;
    p.dst = dst;
    p.ts = ts;
    const size_t keep_old = count_ - drop - pop;
    const size_t end = head_ + count_ - pop;  // slot after the newest kept edge
    for (size_t i = 0; i < count; ++i) p.batch_max_id = std::max({p.batch_max_id, src[i], dst[i]});
    const int dirs = directed_ ? 2 : 1;

    if (p.batch_max_id >= 0 && static_cast<size_t>(p.batch_max_id) >= node_capacity_) {
        // An eighth more ids than needed: ids seldom grow far at once, and the
        // per-node arrays are the store's largest part on sparse windows.
        const size_t n = std::max(static_cast<size_t>(p.batch_max_id) + 1, node_capacity_ + node_capacity_ / 8);
        p.node_capacity = n;
        // Grown where they stand (large blocks are remapped, not copied, and
        // their huge pages stay): a failure after some grew leaves them
        // larger, holding the same entries, which nothing reads past node_capacity_.
        flags_.grow_huge(n);
        DirectionStore* ds[2] = {&out_, &in_};
        for (int k = 0; k < dirs; ++k) ds[k]->spans.grow_huge(n);
        if (node2vec_) {
            adj_.spans.grow_huge(n);
            adj_.rooms.grow_huge(n);
        }
    }

    // The log: slide down when that leaves an eighth free, else grow the
    // blocks where they are (their contents stay, so nothing observable
    // changes if a later step fails) and slide down if evicted edges lead.
    const size_t live = keep_old + count;
    if (end + count > capacity_) {
        if (capacity_ < live + live / 8) {
            // Slots are 32-bit in the arenas (which hold at least one entry per live edge).
            check_arena(live);
            p.log_capacity = std::min(with_headroom(live), arena_limit());
            src_.grow_huge(p.log_capacity);
            dst_.grow_huge(p.log_capacity);
            ts_.grow_huge(p.log_capacity);
        }
        p.log_moves = head_ + drop > 0;
    }
    const size_t first_new = (p.log_moves ? 0 : head_ + drop) + keep_old;  // slot of the batch's first edge

    // Global groups: pop those wholly evicted or popped, push the batch's new
    // ones. Popped edges are whole groups, and kept ones stand between them
    // and the evicted, so the two ends never meet.
    const size_t first_kept = head_ + drop;
    const uint32_t* rs = ring_slots_.data() + ring_head_;
    while (p.ring_popped_back < ring_count_ && rs[ring_count_ - 1 - p.ring_popped_back] >= end) ++p.ring_popped_back;
    const size_t ring_kept_end = ring_count_ - p.ring_popped_back;
    while (p.ring_popped < ring_kept_end &&
           (p.ring_popped + 1 < ring_kept_end ? rs[p.ring_popped + 1] : end) <= first_kept) {
        ++p.ring_popped;
    }
    bool has_last = p.ring_popped < ring_kept_end;
    int64_t last = has_last ? ring_stamps_.data()[ring_head_ + ring_kept_end - 1] : 0;
    size_t pushes = 0;
    for (size_t i = 0; i < count; ++i) {
        pushes += !has_last || ts[i] != last;
        has_last = true;
        last = ts[i];
    }
    const size_t ring_live = ring_kept_end - p.ring_popped + pushes;
    if (ring_head_ + ring_kept_end + pushes > ring_capacity_) {
        if (ring_capacity_ < ring_live + ring_live / 8) {
            p.ring_capacity = with_headroom(ring_live);
            ring_slots_.grow_huge(p.ring_capacity);
            ring_stamps_.grow_huge(p.ring_capacity);
        }
        p.ring_moves = ring_head_ + p.ring_popped > 0;
    }

    // Per direction: the keys of evicted, popped and new entries.
    const int64_t newest = keep_old > 0 ? ts_.data()[end - 1] : INT64_MIN;
    std::function<void()> plans[2];
    const int32_t* S = src_.data();
    const int32_t* D = dst_.data();
    const int64_t* T = ts_.data();
    for (int k = 0; k < dirs; ++k) {
        const bool by_target = k == 1;
        const size_t per_edge = directed_ ? 1 : 2;
        // The entries of stored slots [from, to), in slot order.
        const auto stored = [&](size_t from, size_t to, std::vector<int32_t>& keys, std::vector<int64_t>& stamps) {
            keys.reserve(per_edge * (to - from));
            stamps.reserve(per_edge * (to - from));
            for (size_t e = from; e < to; ++e) {
                if (directed_) {
                    keys.push_back(by_target ? D[e] : S[e]);
                } else {
                    keys.push_back(S[e]);
                    keys.push_back(D[e]);
                    stamps.push_back(T[e]);
                }
                stamps.push_back(T[e]);
            }
        };
        std::vector<int32_t> evicted;
        std::vector<int64_t> evicted_stamps;
        stored(head_, head_ + drop, evicted, evicted_stamps);
        std::vector<int32_t> popped;
        std::vector<int64_t> popped_stamps;
        stored(end, head_ + count_, popped, popped_stamps);
        std::vector<int32_t> keys;
        std::vector<size_t> slots;
        std::vector<int64_t> stamps;
        keys.reserve(per_edge * count);
        slots.reserve(per_edge * count);
        stamps.reserve(per_edge * count);
        for (size_t i = 0; i < count; ++i) {
            // Undirected: the source's entry first, then the target's (a self-loop twice, side by side).
            if (directed_) {
                keys.push_back(by_target ? dst[i] : src[i]);
            } else {
                keys.push_back(src[i]);
                keys.push_back(dst[i]);
                slots.push_back(first_new + i);
                stamps.push_back(ts[i]);
            }
            slots.push_back(first_new + i);
            stamps.push_back(ts[i]);
        }
        plans[k] = [this, k, evicted = std::move(evicted), evicted_stamps = std::move(evicted_stamps),
                    popped = std::move(popped), popped_stamps = std::move(popped_stamps), keys = std::move(keys),
                    slots = std::move(slots), stamps = std::move(stamps), grows_only, newest, &p] {
            plan_direction(k == 0 ? out_ : in_, node_capacity_, newest, evicted, evicted_stamps, popped,
                           popped_stamps, keys, slots, stamps, grows_only, p.dirs[k]);
        };
    }
    // The directions of a large batch are planned on two threads.
    if (dirs == 2 && count + drop + pop > 2048) {
        run_both(plans[0], plans[1]);
    } else {
        for (int k = 0; k < dirs; ++k) plans[k]();
    }

    if (node2vec_) {
        std::vector<std::pair<uint64_t, int64_t>> changes;
        const size_t per_edge = directed_ ? 1 : 2;
        changes.reserve(per_edge * (drop + pop + count));
        const auto take = [&](size_t from, size_t to) {
            for (size_t e = from; e < to; ++e) {
                changes.emplace_back(pair_key(S[e], D[e]), -1);
                if (!directed_) changes.emplace_back(pair_key(D[e], S[e]), -1);
            }
        };
        take(head_, head_ + drop);
        take(end, head_ + count_);
        for (size_t i = 0; i < count; ++i) {
            changes.emplace_back(pair_key(src[i], dst[i]), 1);
            if (!directed_) changes.emplace_back(pair_key(dst[i], src[i]), 1);
        }
        plan_adjacency(adj_, node_capacity_, changes, p.adj);
    }
    return p;
}

void StreamStore::apply(AppendPlan& p) noexcept {
    const int dirs = directed_ ? 2 : 1;
    if (p.node_capacity != 0) {
        const size_t old_n = node_capacity_;
        const size_t n = p.node_capacity;
        zero_new_nodes(flags_, old_n, n);
        DirectionStore* ds[2] = {&out_, &in_};
        for (int k = 0; k < dirs; ++k) {
            zero_new_nodes(ds[k]->spans, old_n, n);
        }
        if (node2vec_) {
            zero_new_nodes(adj_.spans, old_n, n);
            zero_new_nodes(adj_.rooms, old_n, n);
        }
        node_capacity_ = p.node_capacity;
    }

    // The log, and the slot renumbering a move implies.
    const size_t keep_old = count_ - p.drop - p.pop;
    const size_t shift = p.log_moves ? head_ + p.drop : 0;
    if (p.log_capacity != 0) capacity_ = p.log_capacity;
    if (p.log_moves) {
        const size_t from = head_ + p.drop;
        move_n(src_.data() + from, keep_old, src_.data());
        move_n(dst_.data() + from, keep_old, dst_.data());
        move_n(ts_.data() + from, keep_old, ts_.data());
        head_ = 0;
    } else {
        head_ += p.drop;
    }
    count_ = keep_old;
    std::memcpy(src_.data() + head_ + count_, p.src, p.count * sizeof(int32_t));
    std::memcpy(dst_.data() + head_ + count_, p.dst, p.count * sizeof(int32_t));
    std::memcpy(ts_.data() + head_ + count_, p.ts, p.count * sizeof(int64_t));
    const size_t first_new = head_ + count_;
    count_ += p.count;

    // Global groups.
    ring_count_ -= p.ring_popped_back;
    ring_head_ += p.ring_popped;
    ring_count_ -= p.ring_popped;
    if (shift != 0) {
        uint32_t* rs = ring_slots_.data() + ring_head_;
        for (size_t g = 0; g < ring_count_; ++g) rs[g] = pos(rs[g] - shift);
    }
    if (p.ring_capacity != 0) ring_capacity_ = p.ring_capacity;
    if (p.ring_moves) {
        move_n(ring_slots_.data() + ring_head_, ring_count_, ring_slots_.data());
        move_n(ring_stamps_.data() + ring_head_, ring_count_, ring_stamps_.data());
        ring_head_ = 0;
    }
    for (size_t i = 0; i < p.count; ++i) {
        const size_t tail = ring_head_ + ring_count_;
        if (ring_count_ == 0 || ring_stamps_.data()[tail - 1] != p.ts[i]) {
            ring_slots_.data()[tail] = pos(first_new + i);
            ring_stamps_.data()[tail] = p.ts[i];
            ++ring_count_;
        }
    }

    // Per direction; both directions of a directed graph at once.
    DirectionStore* ds[2] = {&out_, &in_};
    const auto apply_one = [&](int k) {
        DirectionStore& d = *ds[k];
        if (shift != 0) {
            uint32_t* e = d.entries.data();
            for (size_t i = 0; i < d.entries_used; ++i) e[i] = pos(e[i] - shift);
        }
        apply_direction(d, p.dirs[k], node_capacity_);
    };
    if (dirs == 2 && p.count + p.drop + p.pop > 2048) {
        run_both([&] { apply_one(0); }, [&] { apply_one(1); });
    } else {
        for (int k = 0; k < dirs; ++k) apply_one(k);
    }
    if (node2vec_) apply_adjacency(adj_, p.adj, node_capacity_);

    // Active flags of the nodes that gained their first entry or lost their
    // last in some direction (no other flag can change), then the largest active id.
    int32_t* flags = flags_.data();
    const NodeSpan* out = out_.spans.data();
    const NodeSpan* in = in_.spans.data();
    for (int k = 0; k < dirs; ++k) {
        const std::vector<int32_t>& changed = p.dirs[k].emptiness_changed;
        for (size_t x = 0; x < changed.size(); ++x) {
            if (x + kAhead < changed.size()) {  // scattered nodes: their spans and flags ahead
                const auto a = static_cast<size_t>(changed[x + kAhead]);
                __builtin_prefetch(out + a);
                if (directed_) __builtin_prefetch(in + a);
                __builtin_prefetch(flags + a, 1);
            }
            const auto v = static_cast<size_t>(changed[x]);
            size_t entries = out[v].entry_end - out[v].entry_begin;
            if (directed_) entries += in[v].entry_end - in[v].entry_begin;
            const int32_t active = entries > 0 ? 1 : 0;
            if (active != flags[v]) {
                num_active_ = active != 0 ? num_active_ + 1 : num_active_ - 1;
                flags[v] = active;
            }
        }
    }
    max_node_id_ = std::max(max_node_id_, p.batch_max_id);
    while (max_node_id_ >= 0 && flags[max_node_id_] == 0) --max_node_id_;
}

void StreamStore::fill_view(DeviceGraphView& v) const noexcept {
    const bool any = count_ > 0;
    v.sources = any ? src_.data() : nullptr;
    v.targets = any ? dst_.data() : nullptr;
    v.timestamps = any ? ts_.data() : nullptr;
    v.num_edges = count_;
    v.first_slot = any ? head_ : 0;
    v.ts_group_offsets = any ? ring_slots_.data() + ring_head_ : nullptr;
    v.ts_group_timestamps = any ? ring_stamps_.data() + ring_head_ : nullptr;
    v.num_ts_groups = ring_count_;
    v.out_node_offsets = v.out_node_ts_group_offsets = nullptr;
    v.in_node_offsets = v.in_node_ts_group_offsets = nullptr;
    v.out_edge_indices = any ? out_.entries.data() : nullptr;
    v.out_ts_group_starts = any ? out_.group_starts.data() : nullptr;
    v.out_group_timestamps = any ? out_.group_stamps.data() : nullptr;
    v.out_num_entries = any ? out_.entries_used : 0;
    v.out_spans = any ? out_.spans.data() : nullptr;
    const bool in = any && directed_;
    v.in_edge_indices = in ? in_.entries.data() : nullptr;
    v.in_ts_group_starts = in ? in_.group_starts.data() : nullptr;
    v.in_group_timestamps = in ? in_.group_stamps.data() : nullptr;
    v.in_num_entries = in ? in_.entries_used : 0;
    v.in_spans = in ? in_.spans.data() : nullptr;
    v.active_node_flags = active_node_flags();
    v.max_node_id = max_node_id_;
    v.adj_offsets = nullptr;
    v.adj_neighbors = any && node2vec_ ? adj_.neighbours.data() : nullptr;
    v.adj_spans = any && node2vec_ ? adj_.spans.data() : nullptr;
    v.adj_nnz = adj_.nnz;
}

size_t StreamStore::bytes() const noexcept {
    size_t b = capacity_ * (2 * sizeof(int32_t) + sizeof(int64_t)) + ring_capacity_ * (sizeof(uint32_t) + sizeof(int64_t)) +
               node_capacity_ * sizeof(int32_t);
    for (const DirectionStore* d : {&out_, &in_}) {
        b += d->spans.size() * sizeof(NodeSpan) +
             d->entries.size() * sizeof(uint32_t) + d->group_starts.size() * (sizeof(uint32_t) + sizeof(int64_t));
    }
    b += adj_.spans.size() * sizeof(NeighbourSpan) * 2 + adj_.neighbours.size() * (sizeof(int32_t) + sizeof(uint32_t));
    return b;
}

}  // namespace strellis
