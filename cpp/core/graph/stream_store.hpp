// The host's edge store and temporal index, kept up to date batch by batch so
// that a batch landing after every stored edge costs what it holds plus what
// it evicts, not what the window holds.
//
// The edges are a log with a moving head: eviction advances the head, a batch
// is written behind the tail, and when the tail reaches the end of the block
// the log slides down to its start (growing its blocks where they stand first
// when less than an eighth would be free). Store position p lives at slot
// head + p; every index array holds slots, which stay put while the head
// moves, and walks report slot - head (DeviceGraphView::first_slot). A slide
// renumbers the slots of the whole index once, paid for by the eighth of the
// log appended since the last one. Per direction, each node's entries (edge
// slots, ascending) and its timestamp groups (first entry and timestamp) are
// runs in two arenas, each run with room to grow: eviction trims the oldest
// entries and groups of the nodes it touches (eviction goes by time, so whole
// groups); a batch appends to a node's runs, extending its last group or
// opening new ones. A batch reaching into the past first pops the stored
// groups newer than its oldest edge (from the log's tail, the global groups'
// end and the runs' ends, which need no moves), then appends them again
// merged with it. A full run slides over its trimmed front when that leaves
// an eighth of it free, else moves to the end of its arena with a quarter
// more room than it needs in a sliding window, where a run's length holds
// steady (half again and two more when the window is unbounded, so that
// short runs do not move with every batch). An arena that cannot take a
// batch's moves is compacted in place when a quarter of it is garbage (blocks
// slide down in position order, blocks of untouched nodes trimmed to a
// quarter of room), and grows where it stands when that is not enough
// (keeping a quarter free, with twice the headroom, when the window is
// unbounded: a store that only grows compacts half as often). A sliding
// window's compacted arena gives back what lies beyond a third more than its
// contents, so that its size follows the window, not the high-water mark of
// its filling. Positions and slots are 32-bit (a node's record, NodeSpan;
// entries, group starts, the global groups' slots), half the flat layout's
// words: arenas are refused past that, the log never holds more slots than
// an arena can name, and the per-node arrays grow by an eighth when new ids
// arrive, since on sparse windows they are the larger part. Large blocks
// that batches grow move onto huge pages (HostBuffer::grow_huge): walks and
// batches reach them at random, and on small pages nearly every such read
// also misses the TLB. Growing remaps their pages instead of copying them,
// keeping the huge pages whole, and memory that a store already used is
// reused instead of fresh pages, whose first touch costs as much as the
// copy. A build fills its blocks from plain memory: it touches them all at
// once, and in a virtual machine whose host takes back the guest's free
// memory, every fresh huge page can cost milliseconds (measured: a 10^7-edge
// load 1.8 s plain, 4.1 s on huge pages). The global timestamp groups are a
// ring of (slot, timestamp) kept like the log; active flags follow each node's
// entry counts; the Node2Vec neighbour sets are sorted runs of (neighbour,
// multiplicity) in a third arena, rewritten compactly when full. Every copy is
// paid for by the appends and evictions since the previous one, so a batch
// costs amortised O(batch + evicted). A batch is planned first and every byte
// it needs reserved (which may throw; blocks that grew keep their contents, so
// nothing observable changes; the per-node arrays, too, grow where they
// stand, their new ids zeroed when applied), then applied by code that cannot
// fail. The per-node passes visit the touched nodes in id order. Planning
// reads each node's span once, far ahead, and keeps a copy in the node's
// record; applying writes the new span from that copy and prefetches the run
// tails found through it, so no read of the apply waits on a scattered node.
// Data derived per node is refreshed from the plan's touched nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/sampling/graph_view.hpp"
#include "cuda/device_buffer.hpp"

namespace strellis {

/// One direction's per-node lists.
struct DirectionStore {
    HostBuffer<NodeSpan> spans;     // per node: live groups and entries, and their blocks
    HostBuffer<uint32_t> entries;       // arena of edge slots
    HostBuffer<uint32_t> group_starts;  // arena of group first entries (positions in `entries`)
    HostBuffer<int64_t> group_stamps;  // arena of group timestamps, parallel to group_starts
    size_t entries_used = 0;  // arena high-water marks
    size_t groups_used = 0;
    size_t entry_room = 0;    // blocks held by nodes, summed (the rest below the mark is garbage)
    size_t group_room = 0;
    size_t num_entries = 0;   // live
    size_t num_groups = 0;
};

/// Node2Vec neighbour sets: per node a sorted run of distinct neighbours with
/// the number of stored edges behind each.
struct AdjacencyStore {
    HostBuffer<NeighbourSpan> spans;  // per node: the live run
    HostBuffer<NeighbourSpan> rooms;  // per node: its block
    HostBuffer<int32_t> neighbours;   // arena
    HostBuffer<uint32_t> counts;      // arena, parallel
    size_t used = 0;
    size_t room = 0;
    size_t nnz = 0;
};

struct AppendPlan;

#ifdef STRELLIS_FAULT_INJECTION
/// Lowers the arena size the store refuses to pass (kMaxArenaPositions by
/// default), so that tests reach it.
void set_arena_limit_for_testing(size_t elements);
#endif

/// The host window: edge log, global groups, per-direction lists, active
/// flags and the Node2Vec sets. Empty until built.
class StreamStore {
public:
    StreamStore() = default;
    StreamStore(StreamStore&&) noexcept = default;
    StreamStore& operator=(StreamStore&&) noexcept = default;
    StreamStore(const StreamStore&) = delete;
    StreamStore& operator=(const StreamStore&) = delete;

    /// Builds the whole store over `n` edges given in store order (ascending
    /// time), taking over the three arrays (which may hold more than n: room
    /// for later batches). Throws std::bad_alloc. `grows_only` as for plan_append.
    void build(HostBuffer<int32_t>&& src, HostBuffer<int32_t>&& dst, HostBuffer<int64_t>&& ts, size_t n,
               bool directed, bool node2vec, bool grows_only = false);

    /// Plans dropping the `drop` oldest stored edges and the `pop` newest,
    /// then appending `count` edges in store order, none older than the
    /// newest kept edge, and reserves everything that needs. The popped edges
    /// must be whole timestamp groups (all stored edges newer than some time),
    /// and some stored edge must stay between them and the dropped ones when
    /// `pop` is not 0: a batch reaching a little into the past takes back the
    /// stored tail it reaches and appends it again, merged with the batch.
    /// `count` may be 0, but not with every edge dropped (release the store
    /// then). Throws std::bad_alloc with nothing observable changed: blocks it
    /// grew keep their contents, but may have moved, so pointers into the
    /// store are to be read again. The batch arrays must stay valid until
    /// apply, and nothing but apply may change the store in between.
    /// `grows_only`: the window is unbounded, so no later batch evicts and
    /// blocks are sized for growth.
    AppendPlan plan_append(size_t drop, size_t pop, const int32_t* src, const int32_t* dst, const int64_t* ts,
                           size_t count, bool grows_only = false);
    void apply(AppendPlan& plan) noexcept;

    void release() noexcept { *this = StreamStore(); }

    // The store in position order.
    const int32_t* sources() const noexcept { return count_ > 0 ? src_.data() + head_ : nullptr; }
    const int32_t* targets() const noexcept { return count_ > 0 ? dst_.data() + head_ : nullptr; }
    const int64_t* timestamps() const noexcept { return count_ > 0 ? ts_.data() + head_ : nullptr; }
    size_t num_edges() const noexcept { return count_; }
    size_t first_slot() const noexcept { return head_; }

    const int32_t* active_node_flags() const noexcept { return count_ > 0 ? flags_.data() : nullptr; }
    int32_t max_node_id() const noexcept { return max_node_id_; }
    size_t num_active_nodes() const noexcept { return num_active_; }
    size_t num_ts_groups() const noexcept { return ring_count_; }
    size_t adj_nnz() const noexcept { return adj_.nnz; }
    bool directed() const noexcept { return directed_; }
    bool node2vec() const noexcept { return node2vec_; }

    /// Fills the edge, group, index and adjacency fields of a walk view.
    void fill_view(DeviceGraphView& v) const noexcept;

    /// The lists of one direction (inbound: directed graphs only).
    const DirectionStore& direction(bool inbound) const noexcept { return inbound ? in_ : out_; }
    const AdjacencyStore& adjacency() const noexcept { return adj_; }
    /// Global group g (0 = oldest): its first position and timestamp.
    size_t ts_group_position(size_t g) const noexcept { return ring_slots_.data()[ring_head_ + g] - head_; }
    int64_t ts_group_timestamp(size_t g) const noexcept { return ring_stamps_.data()[ring_head_ + g]; }
    /// Ids the per-node arrays cover (each holds at least this many entries).
    size_t node_capacity() const noexcept { return node_capacity_; }
    /// Bytes held, slack and garbage included.
    size_t bytes() const noexcept;

private:
    bool directed_ = false;
    bool node2vec_ = false;
    // Edge log: slots [head_, head_ + count_) of blocks holding capacity_ edges.
    HostBuffer<int32_t> src_;
    HostBuffer<int32_t> dst_;
    HostBuffer<int64_t> ts_;
    size_t head_ = 0;
    size_t count_ = 0;
    size_t capacity_ = 0;
    // Global groups: ring entries [ring_head_, ring_head_ + ring_count_).
    HostBuffer<uint32_t> ring_slots_;
    HostBuffer<int64_t> ring_stamps_;
    size_t ring_head_ = 0;
    size_t ring_count_ = 0;
    size_t ring_capacity_ = 0;
    // Per node, node_capacity_ ids.
    size_t node_capacity_ = 0;
    HostBuffer<int32_t> flags_;
    int32_t max_node_id_ = -1;
    size_t num_active_ = 0;
    DirectionStore out_;
    DirectionStore in_;  // directed graphs only
    AdjacencyStore adj_;

    friend struct AppendPlan;
};

/// One touched node of one direction, as planned. Counts are 32-bit, as
/// the arenas' positions: a batch whose entries an arena could not name is
/// refused first.
struct NodeChange {
    NodeSpan span;  // as read while planning: apply writes the new one without reading it again
    int32_t node;
    uint32_t removed;         // oldest entries evicted
    uint32_t removed_groups;  // of which whole groups
    uint32_t popped;          // newest entries taken back (whole groups)
    uint32_t popped_groups;
    uint32_t add_begin;       // its new entries: DirectionPlan::add_slots[add_begin, add_end)
    uint32_t add_end;
    uint32_t added_groups;
    uint32_t entry_cap;  // new block size when the entries move, else 0
    uint32_t group_cap;
    bool node_known;  // within the per-node arrays when planned (a new id's span is all zero)
    bool extends;     // its first new entry joins its newest kept group
};

struct DirectionPlan {
    std::vector<NodeChange> nodes;  // ascending node
    std::vector<size_t> add_slots;  // new entries grouped by node, ascending slots within one
    std::vector<int64_t> add_stamps;
    // Arenas compacted in place before the appends (grown, if they had to,
    // while planning), with scratch to order their blocks by position.
    bool compact_entries = false;
    bool compact_groups = false;
    bool shrink = false;  // a sliding window: a compacted arena gives back its excess
    HostBuffer<uint64_t> order;  // (block position, node) pairs
    HostBuffer<uint64_t> order_scratch;
    HostBuffer<uint64_t> touched;  // a bit per node: the nodes this batch touches (kept, not trimmed)
    // Nodes that gained their first entry or lost their last, as applied
    // (reserved for every touched node while planning).
    std::vector<int32_t> emptiness_changed;
};

/// One owner's neighbour changes: pairs [begin, end) of AdjacencyPlan.
struct OwnerChange {
    int32_t node;
    size_t begin;
    size_t end;
    size_t inserted;
    size_t removed;
    size_t cap;  // new block size when the run moves, else 0
};

struct AdjacencyPlan {
    std::vector<OwnerChange> owners;
    std::vector<int32_t> neighbours;  // aggregated changes, by owner then neighbour
    std::vector<int64_t> deltas;
    bool compact = false;
    HostBuffer<int32_t> arena_neighbours;
    HostBuffer<uint32_t> arena_counts;
    std::vector<int32_t> merge_neighbours;  // scratch of the largest merged run
    std::vector<uint32_t> merge_counts;
};

struct AppendPlan {
    size_t drop = 0;
    size_t pop = 0;
    size_t count = 0;
    const int32_t* src = nullptr;
    const int32_t* dst = nullptr;
    const int64_t* ts = nullptr;
    int32_t batch_max_id = -1;
    // Edge log: the live edges slide down to slot 0; the blocks, when they
    // grew while planning, now hold log_capacity edges (0: unchanged).
    bool log_moves = false;
    size_t log_capacity = 0;
    // Global groups, the same way: those wholly evicted leave the front,
    // those popped the back.
    size_t ring_popped = 0;
    size_t ring_popped_back = 0;
    bool ring_moves = false;
    size_t ring_capacity = 0;
    // Per-node arrays, grown while planning (contents kept), hold
    // node_capacity ids from apply on, when a new id needs it (0: unchanged).
    size_t node_capacity = 0;
    DirectionPlan dirs[2];  // outbound, inbound
    AdjacencyPlan adj;
};

}  // namespace strellis
