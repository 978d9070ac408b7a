// _strellis_testing: a test-only extension (never installed) that exposes the
// build's device backend and a TemporalGraph's store and index as NumPy
// arrays, read from device memory when the graph lives there. It links its
// own copy of the core, so its test hooks affect only its own graphs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph/flat_index.hpp"
#include "core/graph/graph.hpp"
#include "cuda/device_buffer.hpp"
#ifdef STRELLIS_EMULATED_DEVICE
#include "cuda/runtime.hpp"
#endif

namespace py = pybind11;
using strellis::TemporalGraph;

namespace {

using Int32Array = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;
using Int64Array = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

bool emulated() {
#ifdef STRELLIS_EMULATED_DEVICE
    return true;
#else
    return false;
#endif
}

// Copies `count` elements at `p` (host or device memory, as the graph keeps them).
template <typename T>
py::array_t<T> read(const TemporalGraph& g, const T* p, size_t count) {
    // The output array is allocated before the size check, so a count of zero returns an empty
    // array without ever dereferencing p, even when p is null.
    py::array_t<T> out(static_cast<py::ssize_t>(count));
    if (count == 0) return out;
    // A null pointer is accepted only together with a zero count; any other null is treated as a
    // broken invariant of the graph.
    if (p == nullptr) throw std::logic_error("index array missing for a non-zero size");
    // The graph's use_gpu flag decides where p points: device pointers are copied with cudaMemcpy,
    // host pointers with std::copy, and a device graph in a build without CUDA raises instead of
    // reading.
    if (g.use_gpu) {
#ifdef STRELLIS_WITH_CUDA
        STRELLIS_CUDA_CHECK(cudaMemcpy(out.mutable_data(), p, count * sizeof(T), cudaMemcpyDeviceToHost));
#else
        throw std::logic_error("device graph in a build without a device");
#endif
    } else {
        std::copy(p, p + count, out.mutable_data());
    }
    return out;
}

// Copies a host vector into a new one-dimensional NumPy array, used for the vectors of the flat
// index, which are already on the host.
template <typename T>
py::array_t<T> array(const std::vector<T>& v) {
    py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// Keys carry the side's name as a prefix, so outbound and inbound entries share one dict, for
// example outbound_node_offsets beside inbound_node_offsets; the two counts are stored as plain
// integers, not arrays.
void add_node_index(py::dict& out, const strellis::FlatDirection& ix, const std::string& name) {
    out[(name + "_node_offsets").c_str()] = array(ix.node_offsets);
    out[(name + "_edge_indices").c_str()] = array(ix.edge_indices);
    out[(name + "_ts_group_starts").c_str()] = array(ix.ts_group_starts);
    out[(name + "_node_ts_group_offsets").c_str()] = array(ix.node_ts_group_offsets);
    out[(name + "_num_entries").c_str()] = ix.num_entries;
    out[(name + "_num_groups").c_str()] = ix.num_groups;
}

// The flat layout of either side's index (materialised from a host graph's store).
py::dict index_dict(const TemporalGraph& g) {
    // The graph's own counters are stored next to the flat arrays so a test can compare array
    // lengths against them.
    const strellis::FlatIndex f = strellis::flat_index(g);
    py::dict out;
    out["max_node_id"] = g.max_node_id;
    out["num_edges"] = g.num_edges;
    out["num_active_nodes"] = g.num_active_nodes;
    out["active_node_flags"] = array(f.active_node_flags);
    out["num_ts_groups"] = g.num_ts_groups;
    out["ts_group_offsets"] = array(f.ts_group_offsets);
    out["ts_group_timestamps"] = array(f.ts_group_timestamps);
    add_node_index(out, f.outbound, "outbound");
    add_node_index(out, f.inbound, "inbound");
    out["adj_nnz"] = g.adj_nnz;
    out["adj_offsets"] = array(f.adj_offsets);
    out["adj_neighbors"] = array(f.adj_neighbors);
    return out;
}

}  // namespace

PYBIND11_MODULE(_strellis_testing, m) {
    m.doc() = "Test-only access to Strellis internals (not part of the package)";
    m.def("has_device_backend", &strellis::cuda_compiled, "Whether device code is compiled in (real or emulated).");
    m.def("device_present", &strellis::cuda_device_available, "Whether a device (real or emulated) is usable.");
    m.def("emulated", &emulated, "Whether the device is the CPU emulation.");
#ifdef STRELLIS_EMULATED_DEVICE
    // These hooks are compiled only in emulated builds, so in other builds the module lacks these
    // attributes and tests should check emulated() first.
    m.def("set_device_alloc_countdown", &strellis::emu::set_device_alloc_countdown, py::arg("k"),
          "Make the k-th device allocation from now fail (0 disables); affects this module's graphs only.");
    m.def("set_shuffled_order", &strellis::emu::set_shuffled_order, py::arg("on"), py::arg("seed"),
          "Run blocks and threads in a seeded shuffled order (this module's kernels only).");
#endif

    py::class_<TemporalGraph>(m, "Graph")
        .def(py::init([](bool is_directed, bool use_gpu, int64_t max_time_capacity, bool enable_node2vec) {
                 // The last three constructor arguments are fixed at 1.0 and cannot be set from
                 // Python.
                 return new TemporalGraph(is_directed, use_gpu, max_time_capacity, enable_node2vec, 1.0, 1.0, 1.0);
             }),
             py::arg("is_directed"), py::arg("use_gpu"), py::arg("max_time_capacity") = int64_t{-1},
             py::arg("enable_node2vec") = false)
        .def(
            "add_edges",
            [](TemporalGraph& g, const Int32Array& src, const Int32Array& dst, const Int64Array& ts) {
                // forcecast converts each array's element type, but the shapes still need
                // checking; for example src and dst of length 3 with ts of length 2 raise a Python
                // RuntimeError before the graph is touched.
                if (src.ndim() != 1 || dst.ndim() != 1 || ts.ndim() != 1 || src.shape(0) != dst.shape(0) ||
                    src.shape(0) != ts.shape(0)) {
                    throw std::runtime_error("src, dst and ts must be 1-dimensional arrays of one length");
                }
                // c_style guarantees contiguous buffers, so each data() pointer can be read as a
                // flat run of shape(0) values.
                g.add_edges(src.data(), dst.data(), ts.data(), static_cast<size_t>(src.shape(0)));
            },
            py::arg("src"), py::arg("dst"), py::arg("ts"))
        .def("edges",
             [](const TemporalGraph& g) {
                 py::dict out;
                 // Each of the three arrays holds num_edges elements and is read from device
                 // memory when the graph was built with use_gpu.
                 out["sources"] = read(g, g.sources, g.num_edges);
                 out["targets"] = read(g, g.targets, g.num_edges);
                 out["timestamps"] = read(g, g.timestamps, g.num_edges);
                 return out;
             })
        .def("last_sort_order",
             [](const TemporalGraph& g) {
                 // The size_t positions are copied element by element into a uint64 array so NumPy
                 // gets a fixed-width type.
                 const std::vector<size_t> order = g.sort_order();
                 py::array_t<uint64_t> out(static_cast<py::ssize_t>(order.size()));
                 std::copy(order.begin(), order.end(), out.mutable_data());
                 return out;
             })
        .def("last_evicted_count", [](const TemporalGraph& g) { return g.last_evicted_count; })
        .def("index", &index_dict, "Every index array, copied to the host.");
}
