// host/: walk generation on the CPU, its generators (MT19937-64, lazy) and its threads;
// may include sampling/ and graph/ (graph/'s host index build uses parallel.hpp, a leaf).
//
// Walk generation on the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/graph/graph.hpp"
#include "core/sampling/walk_config.hpp"

namespace strellis {

/// One walk per start entry (a node id, or -1 for a start edge sampled from the
/// whole graph). Row w belongs to the w-th entry of the (possibly shuffled) list
/// and draws from the stream of row first_row + w, so a request split into
/// pieces at any rows gives the rows of the whole request. Runs on
/// get_num_threads() threads; the output does not depend on their number.
/// Without with_edge_ids, edge_ids is left empty (nothing else changes).
InternalWalkResult generate_walks_cpu(const TemporalGraph& graph, const int32_t* start_nodes, size_t n,
                                      const WalkConfig& config, uint64_t first_row = 0,
                                      bool with_edge_ids = true);

}  // namespace strellis
