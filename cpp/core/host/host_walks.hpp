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

/// Most walks one host thread advances together.
constexpr int kMaxWalksInFlight = 64;

/// Walks each host thread advances together, so that their memory reads
/// overlap: the value set by set_walks_in_flight, else a default. 1 takes the
/// walks one at a time. The output does not depend on it.
int get_walks_in_flight();

/// 1 <= n <= kMaxWalksInFlight fixes it; n <= 0 returns to the default; a
/// larger n throws std::invalid_argument.
void set_walks_in_flight(int n);

/// One walk per start entry (a node id, or -1 for a start edge sampled from the
/// whole graph). Row w belongs to the w-th entry of the (possibly shuffled) list
/// and draws from the stream of row first_row + w, so a request split into
/// pieces at any rows gives the rows of the whole request. Runs on
/// get_num_threads() threads, get_walks_in_flight() walks at a time on each;
/// the output depends on neither.
/// Without with_edge_ids, edge_ids is left empty (nothing else changes).
InternalWalkResult generate_walks_cpu(const TemporalGraph& graph, const int32_t* start_nodes, size_t n,
                                      const WalkConfig& config, uint64_t first_row = 0,
                                      bool with_edge_ids = true);

}  // namespace strellis
