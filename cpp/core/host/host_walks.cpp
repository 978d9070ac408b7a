#include "core/host/host_walks.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/host/mt19937_lazy.hpp"
#include "core/host/parallel.hpp"
#include "core/sampling/graph_view.hpp"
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
}  // namespace

InternalWalkResult generate_walks_cpu(const TemporalGraph& graph, const int32_t* start_nodes, size_t n,
                                      const WalkConfig& config, uint64_t first_row, bool with_edge_ids) {
    InternalWalkResult out;
    if (n == 0 || config.max_walk_len <= 0) return out;
    const size_t len = static_cast<size_t>(config.max_walk_len);
    if (n > std::numeric_limits<size_t>::max() / len / sizeof(int64_t)) {
        throw std::length_error("generate_walks_cpu: walk output too large");
    }
    out.nodes.assign(n * len, config.padding_value);
    out.timestamps.assign(n * len, static_cast<int64_t>(config.padding_value));
    if (with_edge_ids) out.edge_ids.assign(n * (len - 1), -1);
    out.walk_lens.assign(n, 0);
    out.num_walks = n;
    out.max_walk_len = len;

    std::vector<int32_t> starts(start_nodes, start_nodes + n);
    const uint64_t seed = resolve_seed(config.seed);
    if (config.shuffle_walks && n != 1) shuffle_start_list_host(starts.data(), n, seed);

    const bool forward = config.direction == Forward_In_Time;
    const DeviceGraphView view = make_graph_view(graph);
    const IndexView idx = walk_index(view, forward);
    const WalkParams params{config.max_walk_len, forward, config.walk_bias, start_picker(config.start_bias)};
    parallel_chunks(n, kRowsPerChunk, [&](size_t begin, size_t end) {
        // Edge slots of rows whose edge ids are not kept; length 1 rows have none but need a valid pointer.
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
                int64_t* edges = with_edge_ids && len > 1 ? out.edge_ids.data() + w * (len - 1) : scratch.data();
                out.walk_lens[w] = generate_walk(view, idx, starts[w], params, rngs[w - w0], out.nodes.data() + w * len,
                                                 out.timestamps.data() + w * len, edges);
            }
        }
    });
    return out;
}

}  // namespace strellis
