#include "core/host/host_walks.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/host/mt19937_lazy.hpp"
#include "core/host/parallel.hpp"
#include "core/sampling/graph_view.hpp"
#include "core/sampling/hop.hpp"
#include "core/sampling/pickers.hpp"
#include "core/sampling/random.hpp"
#include "core/sampling/walk.hpp"

namespace strellis {

namespace {
// One MT19937-64 stream per walk, seeded from (seed, row) only.
struct HostWalkRng {
    LazyMt19937_64 engine;
    explicit HostWalkRng(uint64_t seed) : engine(seed) {}
    double next() { return host_uniform(engine()); }
};

// Rows per task: small enough to balance and to answer interrupts quickly.
constexpr size_t kRowsPerChunk = 128;
// Rows whose generators are seeded side by side, and how far: the first draws
// need words up to 157, a few hops a dozen more.
constexpr size_t kSeedLanes = 4;
constexpr size_t kSeedAhead = 172;
// Rows the in-flight loop takes and seeds ahead of need, together: a multiple
// of the seeding's lanes, so that no pass runs with idle lanes (a handful of
// walks end per round; seeding just those wasted up to a third of the work).
constexpr size_t kSeedBatch = 16;

// Slot::k of a step whose entry its group choice already chose (Node2Vec).
constexpr int32_t kEntryChosen = -2;

// Walks each thread advances together: enough that each part of a step has
// many independent misses in flight; their generators (2.5 KiB each) still
// fit in the L2 cache. Measured gains flatten out between 48 and 96.
constexpr int kDefaultWalksInFlight = 64;
std::atomic<int> g_walks_in_flight{0};

inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }
inline void prefetch_for_write(const void* p) { __builtin_prefetch(p, 1, 3); }

// Where find_node will read `node`: its active flag and its span or offsets.
inline void prefetch_node(const DeviceGraphView& g, const IndexView& idx, int32_t node) {
    if (node < 0 || node > g.max_node_id || g.active_node_flags == nullptr) return;
    prefetch(g.active_node_flags + node);
    if (idx.spans != nullptr) {
        prefetch(idx.spans + node);
    } else {
        prefetch(idx.node_ts_group_offsets + node);
        prefetch(idx.node_offsets + node + 1);
    }
}

// The settings every walk of one request shares.
struct InFlightRequest {
    const DeviceGraphView* g;
    const IndexView* idx;
    const int32_t* starts;
    uint64_t seed;
    uint64_t first_row;
    int32_t len;
    int32_t padding_value;
    bool forward;
    PickerType walk_bias;
    PickerType start_bias;  // TemporalNode2Vec already replaced
    bool hop_by_rank;       // the hops take the staged path (rank pickers, and time-weighted ones from masses)
    bool start_by_rank;
    int32_t* nodes;
    int64_t* timestamps;
    int64_t* edge_ids;  // null when edge ids are not kept
    int64_t* walk_lens;
};

// One walk in flight and the step it is taking: its start from `node` (while
// len is 0) or a hop from it.
struct Slot {
    LazyMt19937_64* rng;
    size_t row;
    bool active;
    bool by_rank;  // the staged path; else the whole step runs at once when it lands
    bool dead;     // the staged path found no edge
    int32_t len;   // positions written
    int32_t entry;
    int32_t node;
    int32_t prev;
    int32_t k;  // chosen candidate group
    int64_t ts;
    int64_t pos;  // chosen entry
    double r_group;
    double r_edge;
    PickerType picker;
    IndexGroupTable table;
    NotAfterSearch<const int64_t*> search;
    size_t first;  // candidate groups first .. first + count - 1 of the table
    int32_t count;
};

// The walks of one thread, advanced a step at a time in rounds: every walk in
// flight takes one step (its start or a hop) per round. The staged path splits
// a step where each part reads what the previous one named, and each part runs
// over every walk before the next begins, so the walks' cache misses overlap
// and what one part reads was prefetched by the part before.
class InFlightWalks {
public:
    InFlightWalks(const InFlightRequest& r, size_t width)
        : r_(r), slots_(width), engines_(width + kSeedBatch) {
        for (Slot& s : slots_) s = Slot{};
        for (LazyMt19937_64& e : engines_) free_engines_.push_back(&e);
        live_.resize(width);
        staged_.resize(width);
        searching_.resize(width);
        seeded_rows_.resize(kSeedBatch);
        seeded_engines_.resize(kSeedBatch);
    }

    void run(ChunkFeed& feed) {
        while (fill(feed) > 0) {
            if (feed.stopping()) return;  // the request fails anyway: abandon the rows in hand
            locate();
            while (num_searching_ > 0) search();
            choose_group();
            choose_entry();
            read_edge();
            land();
        }
    }

private:
    static double draw(Slot& s) { return host_uniform((*s.rng)()); }

    size_t row_len() const { return static_cast<size_t>(r_.len); }
    int32_t* row_nodes(const Slot& s) const { return r_.nodes + s.row * row_len(); }
    int64_t* row_stamps(const Slot& s) const { return r_.timestamps + s.row * row_len(); }
    int64_t* row_edges(const Slot& s) const {
        return r_.edge_ids == nullptr ? nullptr : r_.edge_ids + s.row * (row_len() - 1);
    }

    // The next row of the feed; false when none is left.
    bool next_row(ChunkFeed& feed, size_t& row) {
        if (cur_ == end_ && (exhausted_ || !feed.next(cur_, end_))) {
            exhausted_ = true;
            return false;
        }
        row = cur_++;
        return true;
    }

    // Takes the next kSeedBatch rows (fewer at the end) and seeds their
    // generators side by side. Engines come from the free list, which holds
    // at least kSeedBatch whenever the seeded rows run out: there are that
    // many more engines than slots.
    void seed_ahead(ChunkFeed& feed) {
        num_seeded_ = 0;
        next_seeded_ = 0;
        size_t row = 0;
        while (num_seeded_ < kSeedBatch && next_row(feed, row)) {
            LazyMt19937_64* e = free_engines_.back();
            free_engines_.pop_back();
            e->reset(walk_engine_seed(r_.seed, r_.first_row + row));
            seeded_rows_[num_seeded_] = row;
            seeded_engines_[num_seeded_++] = e;
        }
        LazyMt19937_64::seed_together(seeded_engines_.data(), num_seeded_, kSeedAhead);
    }

    // Gives slot s the next row and its seeded generator; false when none is left.
    bool take_row(ChunkFeed& feed, Slot& s) {
        if (next_seeded_ == num_seeded_) {
            seed_ahead(feed);
            if (num_seeded_ == 0) return false;
        }
        s.row = seeded_rows_[next_seeded_];
        s.rng = seeded_engines_[next_seeded_++];
        s.active = true;
        s.len = 0;
        return true;
    }

    // Gives every free slot a walk and lists the slots in use; returns their number.
    size_t fill(ChunkFeed& feed) {
        for (Slot& s : slots_) {
            if (s.active || !take_row(feed, s)) continue;
            // A walk that cannot start leaves its slot to the next row at once.
            while (!start(s) && take_row(feed, s)) {
            }
        }
        num_live_ = 0;
        for (Slot& s : slots_) {
            if (s.active) live_[num_live_++] = &s;
        }
        return num_live_;
    }

    // Draws the start's three numbers and sets up the start step; a start
    // that is not taken from a node is chosen at once. False when the walk
    // ended right away.
    bool start(Slot& s) {
        const double r_a = draw(s);
        const double r_b = draw(s);
        const double r_c = draw(s);
        s.entry = r_.starts[s.row];
        prefetch_for_write(row_nodes(s));
        prefetch_for_write(row_stamps(s));
        if (s.entry >= 0) {
            s.node = s.entry;
            s.ts = 0;
            s.prev = -1;
            s.picker = r_.start_bias;
            s.by_rank = r_.start_by_rank;
            s.r_group = r_a;
            s.r_edge = r_b;
            prefetch_node(*r_.g, *r_.idx, s.node);
            return true;
        }
        return begin_walk(s, choose_start(*r_.g, *r_.idx, s.entry, r_.forward, r_.start_bias, r_a, r_b, r_c));
    }

    // Writes a start edge; false when the walk ended.
    bool begin_walk(Slot& s, const StartEdge& e) {
        if (e.next_node == -1) return finish(s);
        int32_t* nodes = row_nodes(s);
        int64_t* stamps = row_stamps(s);
        nodes[0] = e.start_node;
        nodes[1] = e.next_node;
        stamps[0] = r_.padding_value;  // the start node's slot has no edge
        stamps[1] = e.timestamp;
        if (int64_t* edges = row_edges(s)) edges[0] = e.edge_id;
        s.len = 2;
        return next_step(s);
    }

    // Writes a hop; false when the walk ended.
    bool extend_walk(Slot& s, const HopResult& h) {
        if (h.node == -1) return finish(s);
        row_nodes(s)[s.len] = h.node;
        row_stamps(s)[s.len] = h.timestamp;
        if (int64_t* edges = row_edges(s)) edges[s.len - 1] = h.edge_id;
        ++s.len;
        return next_step(s);
    }

    // Sets up the hop from the walk's last position.
    bool next_step(Slot& s) {
        if (s.len >= r_.len) return finish(s);
        s.r_group = draw(s);
        s.r_edge = draw(s);
        const int32_t* nodes = row_nodes(s);
        s.node = nodes[s.len - 1];
        s.prev = nodes[s.len - 2];
        s.ts = row_stamps(s)[s.len - 1];
        s.picker = r_.walk_bias;
        s.by_rank = r_.hop_by_rank;
        prefetch_node(*r_.g, *r_.idx, s.node);
        return true;
    }

    // The walk's row is written here and nowhere else: the output starts
    // uninitialised, so its walk, then padding to the end of the row.
    bool finish(Slot& s) {
        r_.walk_lens[s.row] = s.len;
        if (!r_.forward && s.len >= 2) {  // every row reads forward in time
            reverse_range(row_nodes(s), s.len);
            reverse_range(row_stamps(s), s.len);
            if (int64_t* edges = row_edges(s)) reverse_range(edges, s.len - 1);
        }
        pad_row_tail(row_nodes(s), row_stamps(s), row_edges(s), s.len, r_.len, r_.padding_value);
        s.active = false;
        free_engines_.push_back(s.rng);
        return false;
    }

    void set_candidates(Slot& s, const NodeGroups<IndexGroupTable>& c) {
        s.first = c.first;
        s.count = c.n;
    }

    // The step's parts. The staged list keeps the walks on the staged path
    // that still have an edge ahead (kept compact: every part drops the walks
    // it ends).
    void locate() {
        num_staged_ = 0;
        num_searching_ = 0;
        for (size_t j = 0; j < num_live_; ++j) {
            Slot& s = *live_[j];
            s.dead = false;
            s.table = index_table(*r_.g, *r_.idx, find_node(*r_.g, *r_.idx, s.node));
            if (!s.by_rank) continue;
            staged_[num_staged_++] = &s;
            const bool time_filter = s.len > 0;
            if (time_filter && s.table.group_stamps != nullptr && s.table.size > 0) {
                s.search = time_filter_search(s.table.group_stamps, s.table.size, s.ts, r_.forward);
                if (!s.search.done()) {
                    prefetch(s.search.probe());
                    searching_[num_searching_++] = &s;
                    continue;
                }
                set_candidates(s, groups_in_range(s.table, groups_past_split(s.search.result(), s.table.size,
                                                                              r_.forward)));
            } else {
                set_candidates(s, candidate_groups(s.table, s.ts, time_filter, r_.forward));
            }
        }
    }

    // One probe of every search under way (the last few, inside one cache
    // line, at once).
    void search() {
        constexpr size_t kPerLine = 64 / sizeof(int64_t);
        size_t kept = 0;
        for (size_t j = 0; j < num_searching_; ++j) {
            Slot& s = *searching_[j];
            s.search.step();
            if (s.search.n > kPerLine) {
                prefetch(s.search.probe());
                searching_[kept++] = &s;
                continue;
            }
            while (!s.search.done()) s.search.step();
            set_candidates(s, groups_in_range(s.table, groups_past_split(s.search.result(), s.table.size,
                                                                          r_.forward)));
        }
        num_searching_ = kept;
    }

    NodeGroups<IndexGroupTable> candidates(const Slot& s) const { return {s.table, s.first, s.count}; }

    void choose_group() {
        size_t kept = 0;
        for (size_t j = 0; j < num_staged_; ++j) {
            Slot& s = *staged_[j];
            if (s.picker == ReservoirExponential || s.picker == TemporalNode2Vec) {  // staged only with masses
                const double* mass = node_log_mass(*r_.idx, s.node);
                if (mass == nullptr) {  // none for this node: the whole step when it lands
                    s.by_rank = false;
                    continue;
                }
                if (s.picker == TemporalNode2Vec && s.prev != -1) {  // the entry at once
                    s.pos = s.count > 0 ? node2vec_by_rejection(*r_.g, *r_.idx, s.table, candidates(s), mass, s.node,
                                                                s.prev, r_.forward, s.r_group, s.r_edge)
                                        : -1;
                    s.k = kEntryChosen;
                    if (s.pos < 0) {
                        s.dead = true;
                        continue;
                    }
                    staged_[kept++] = &s;
                    continue;
                }
                s.k = group_by_log_mass(candidates(s), mass, s.table.size, r_.forward, s.r_group);
            } else {
                s.k = s.count > 0 ? pick_group_index(s.picker, s.count, s.r_group, r_.forward) : -1;
            }
            if (s.k < 0) {
                s.dead = true;
                continue;
            }
            const size_t g = s.first + static_cast<size_t>(s.k);
            prefetch(s.table.ts_group_starts.address(g));
            if (g + 1 < s.table.size) prefetch(s.table.ts_group_starts.address(g + 1));
            staged_[kept++] = &s;
        }
        num_staged_ = kept;
    }

    void choose_entry() {
        size_t kept = 0;
        for (size_t j = 0; j < num_staged_; ++j) {
            Slot& s = *staged_[j];
            if (s.k != kEntryChosen) s.pos = entry_in_group(candidates(s), s.k, s.r_edge, r_.idx->num_entries);
            if (s.pos < 0) {
                s.dead = true;
                continue;
            }
            prefetch(r_.idx->edge_indices.address(static_cast<size_t>(s.pos)));
            staged_[kept++] = &s;
        }
        num_staged_ = kept;
    }

    void read_edge() {
        const DeviceGraphView& g = *r_.g;
        const bool sources = !g.is_directed || !r_.forward;
        const bool targets = !g.is_directed || r_.forward;
        for (size_t j = 0; j < num_staged_; ++j) {
            const size_t edge = r_.idx->edge_indices[staged_[j]->pos];
            if (sources) prefetch(g.sources + edge);
            if (targets) prefetch(g.targets + edge);
            prefetch(g.timestamps + edge);
        }
    }

    void land() {
        for (size_t j = 0; j < num_live_; ++j) {
            Slot& s = *live_[j];
            HopResult h;
            if (!s.by_rank) {
                h = hop_over_table(*r_.g, *r_.idx, s.node, s.table, s.ts, s.len > 0, s.prev, r_.forward, s.picker,
                                   s.r_group, s.r_edge);
            } else if (s.dead) {
                h = dead_end();
            } else {
                h = hop_along_entry(*r_.g, *r_.idx, s.node, s.pos, r_.forward);
            }
            if (s.len == 0) {
                begin_walk(s, StartEdge{s.entry, h.node, h.timestamp, h.edge_id});
            } else {
                extend_walk(s, h);
            }
        }
    }

    const InFlightRequest& r_;
    std::vector<Slot> slots_;
    std::vector<LazyMt19937_64> engines_;
    std::vector<Slot*> live_;  // slots in use this round
    std::vector<Slot*> staged_;
    std::vector<Slot*> searching_;
    std::vector<LazyMt19937_64*> free_engines_;  // engines of no slot and no seeded row
    std::vector<size_t> seeded_rows_;              // rows taken and seeded ahead ...
    std::vector<LazyMt19937_64*> seeded_engines_;  // ... with their generators
    size_t num_seeded_ = 0;
    size_t next_seeded_ = 0;
    size_t num_live_ = 0;
    size_t num_staged_ = 0;
    size_t num_searching_ = 0;
    size_t cur_ = 0;  // rows [cur_, end_) of the chunk in hand
    size_t end_ = 0;
    bool exhausted_ = false;
};

}  // namespace

int get_walks_in_flight() {
    const int n = g_walks_in_flight.load(std::memory_order_relaxed);
    return n > 0 ? n : kDefaultWalksInFlight;
}

void set_walks_in_flight(int n) {
    if (n > kMaxWalksInFlight) {
        throw std::invalid_argument("set_walks_in_flight: n must be at most " + std::to_string(kMaxWalksInFlight) +
                                    ", got " + std::to_string(n));
    }
    g_walks_in_flight.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

InternalWalkResult generate_walks_cpu(const TemporalGraph& graph, const int32_t* start_nodes, size_t n,
                                      const WalkConfig& config, uint64_t first_row, bool with_edge_ids) {
    InternalWalkResult out;
    if (n == 0 || config.max_walk_len <= 0) return out;
    const size_t len = static_cast<size_t>(config.max_walk_len);
    if (n > std::numeric_limits<size_t>::max() / len / sizeof(int64_t)) {
        throw std::length_error("generate_walks_cpu: walk output too large");
    }
    // Allocated, not filled: each row is written once, by the thread that
    // walks it (its walk, then padding).
    out.nodes.resize(n * len);
    out.timestamps.resize(n * len);
    if (with_edge_ids) out.edge_ids.resize(n * (len - 1));
    out.walk_lens.resize(n);
    out.num_walks = n;
    out.max_walk_len = len;

    if (len < 2) {  // no room for a start edge: every row is padding
        std::fill(out.nodes.begin(), out.nodes.end(), config.padding_value);
        std::fill(out.timestamps.begin(), out.timestamps.end(), static_cast<int64_t>(config.padding_value));
        std::fill(out.walk_lens.begin(), out.walk_lens.end(), int64_t{0});
        return out;
    }

    std::vector<int32_t> starts(start_nodes, start_nodes + n);
    const uint64_t seed = resolve_seed(config.seed);
    if (config.shuffle_walks && n != 1) shuffle_start_list_host(starts.data(), n, seed);

    const bool forward = config.direction == Forward_In_Time;
    const WalkParams params{config.max_walk_len, forward, config.walk_bias, start_picker(config.start_bias),
                            config.padding_value};
    DeviceGraphView view = make_graph_view(graph);
    if (graph.fast_sampling && params.start_bias == ReservoirExponential &&
        std::find(starts.begin(), starts.end(), -1) != starts.end()) {
        (forward ? view.global_mass_fwd : view.global_mass_bwd) =
            graph.mass.global_mass(graph.h, forward, graph.timescale_bound);
    }
    const IndexView idx = walk_index(view, forward);
    const size_t width = static_cast<size_t>(get_walks_in_flight());
    // With masses, ReservoirExponential chooses from the candidates' range and
    // a draw alone, like the rank pickers, and Node2Vec from them and a few
    // reads: their steps can be staged too.
    const auto staged = [&idx](PickerType p) {
        return picks_by_rank(p) || ((p == ReservoirExponential || p == TemporalNode2Vec) && idx.log_mass != nullptr);
    };

    if (width > 1) {
        const InFlightRequest r{&view,
                                &idx,
                                starts.data(),
                                seed,
                                first_row,
                                config.max_walk_len,
                                config.padding_value,
                                forward,
                                resolve_picker(view, params.walk_bias),
                                params.start_bias,
                                staged(resolve_picker(view, params.walk_bias)),
                                staged(params.start_bias),
                                out.nodes.data(),
                                out.timestamps.data(),
                                with_edge_ids ? out.edge_ids.data() : nullptr,
                                out.walk_lens.data()};
        parallel_feeds(n, kRowsPerChunk, [&](ChunkFeed& feed) {
            InFlightWalks walks(r, std::min(width, n));
            walks.run(feed);
        });
        return out;
    }

    // One walk at a time, each through the shared walk body.
    parallel_chunks(n, kRowsPerChunk, [&](size_t begin, size_t end) {
        // Edge slots of rows whose edge ids are not kept.
        std::vector<int64_t> scratch(with_edge_ids ? 1 : len);
        for (size_t w0 = begin; w0 < end; w0 += kSeedLanes) {
            HostWalkRng rngs[kSeedLanes] = {
                HostWalkRng(walk_engine_seed(seed, first_row + w0)),
                HostWalkRng(walk_engine_seed(seed, first_row + w0 + 1)),
                HostWalkRng(walk_engine_seed(seed, first_row + w0 + 2)),
                HostWalkRng(walk_engine_seed(seed, first_row + w0 + 3)),
            };
            LazyMt19937_64* const engines[kSeedLanes] = {&rngs[0].engine, &rngs[1].engine, &rngs[2].engine,
                                                         &rngs[3].engine};
            LazyMt19937_64::seed_together(engines, kSeedAhead);
            for (size_t w = w0; w < std::min(end, w0 + kSeedLanes); ++w) {
                int64_t* edges = with_edge_ids ? out.edge_ids.data() + w * (len - 1) : scratch.data();
                out.walk_lens[w] = generate_walk(view, idx, starts[w], params, rngs[w - w0], out.nodes.data() + w * len,
                                                 out.timestamps.data() + w * len, edges);
            }
        }
    });
    return out;
}

}  // namespace strellis
