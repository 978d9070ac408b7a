// Cumulative log-masses of the host store's group weights (sampling/log_mass.hpp),
// kept per node and direction for engines that sample time-weighted choices
// from them. A node's masses depend on its own groups only, so a batch
// recomputes just the nodes it changed; the global groups' masses depend on
// the whole store's first and last timestamps and are computed on first use
// after a change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/graph/stream_store.hpp"
#include "core/sampling/graph_view.hpp"

namespace strellis {

class MassCache {
public:
    MassCache() = default;
    MassCache(const MassCache&) = delete;
    MassCache& operator=(const MassCache&) = delete;

    /// Recomputes every node of `h`.
    void rebuild(const StreamStore& h, double timescale_bound);
    /// Recomputes the nodes of one direction whose lists changed (a node the
    /// store no longer holds loses its masses). After a failed allocation in
    /// either call every node is left without masses (the exact pickers serve
    /// it, with the same distribution) and the next call rebuilds everything.
    void refresh(const StreamStore& h, bool inbound, const int32_t* nodes, size_t count, double timescale_bound);
    void release() noexcept;

    /// Fills the per-node mass fields of a walk view (null when none are kept).
    void fill_view(DeviceGraphView& v) const noexcept;
    /// The global groups' masses in the given preference (forward: favouring
    /// the earliest groups), computed on the first call after a change; safe
    /// to call from several walk requests at once. Throws std::bad_alloc.
    const double* global_mass(const StreamStore& h, bool forward, double timescale_bound) const;

    /// Bytes held, room and garbage included.
    size_t bytes() const noexcept;

private:
    // One direction: per node where its block begins (kNoMass: none) and how
    // many groups it has room for; one arena per preference it serves, all
    // with the same layout.
    struct Side {
        std::vector<size_t> begin;
        std::vector<size_t> room;
        std::vector<double> fwd;  // used when forward walks read this direction
        std::vector<double> bwd;  // used when backward walks read it
        bool has_fwd = false;
        bool has_bwd = false;
        size_t used = 0;     // arena high-water mark
        size_t garbage = 0;  // blocks no node holds, below the mark
    };

    void set_up(const StreamStore& h);
    void refresh_node(const StreamStore& h, bool inbound, int32_t v, double timescale_bound);
    static void compact(Side& s);

    Side out_;
    Side in_;
    bool built_ = false;  // false until a rebuild succeeds
    mutable std::mutex global_mutex_;
    mutable std::vector<double> global_fwd_;
    mutable std::vector<double> global_bwd_;
    mutable bool global_fwd_valid_ = false;
    mutable bool global_bwd_valid_ = false;
};

}  // namespace strellis
