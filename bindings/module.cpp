// The _strellis extension: argument conversion and checks, walk configuration
// from keywords, and results handed over as NumPy arrays without copying.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "core/host/host_walks.hpp"
#include "core/host/parallel.hpp"
#include "cuda/device_errors.hpp"
#include "cuda/ledger.hpp"
#include "core/limits.hpp"
#include "core/sampling/walk_config.hpp"
#include "core/strellis.hpp"
#ifdef STRELLIS_EMULATED_DEVICE
#include "cuda/runtime.hpp"
#endif

namespace py = pybind11;
using strellis::Strellis;
using Kind = strellis::WalkRequestKind;

namespace {

// The engine behind a Python Strellis, as every method receives it.
struct Engine {
    // Points at the Strellis inside a Python instance. Only the caster below sets it, after
    // checking that __init__ ran. It owns nothing and stays valid while that instance lives, which
    // covers the call.
    Strellis* engine = nullptr;
    // Lets each bound function write self->method() and *self as though it held the engine pointer
    // itself.
    Strellis* operator->() const { return engine; }
    Strellis& operator*() const { return *engine; }
};

}  // namespace

namespace pybind11::detail {

// pybind11 hands a method the storage of an instance whose __init__ never ran
// (Strellis.__new__(Strellis)) as if it held an engine; this refuses it.
template <>
class type_caster<Engine> {
public:
    // Declares the `value` member that load fills and reuses Strellis's caster name, so signatures
    // and error messages show the parameter as a Strellis.
    PYBIND11_TYPE_CASTER(Engine, make_caster<Strellis>::name);

    // Returning false for an object that is not a Strellis lets pybind11 try other overloads or
    // report a type mismatch. An instance whose holder was never built raises instead, because it
    // is the right type yet holds no engine. The convert flag is ignored, since nothing is ever
    // converted into an engine.
    bool load(handle src, bool /*convert*/) {
        // Null when no Strellis class is registered with pybind11, which makes every argument a
        // mismatch.
        const type_info* type = get_type_info(typeid(Strellis));
        // PyObject_TypeCheck also accepts instances of Python subclasses of Strellis.
        if (type == nullptr || PyObject_TypeCheck(src.ptr(), type->type) == 0) return false;
        // Finds the value and holder slots that belong to the Strellis type within this instance.
        const value_and_holder v_h = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(type);
        // The holder is the unique_ptr that py::init builds. Without it, the value pointer would
        // name storage that holds no constructed engine.
        if (!v_h.holder_constructed()) {
            throw type_error("this Strellis object was never initialised (its __init__ did not run); create one with "
                             "Strellis(is_directed, ...)");
        }
        // The pointer aims into the Python object's own storage. Nothing is copied and nothing is
        // taken over.
        value.engine = v_h.value_ptr<Strellis>();
        return true;
    }

    // Required by the caster interface. Engine is only ever a parameter, so no real result passes
    // through here.
    static handle cast(const Engine& /*src*/, return_value_policy /*policy*/, handle /*parent*/) {
        return none().release();  // never returned to Python
    }
};

}  // namespace pybind11::detail

namespace {

// Arrays the replica hooks exchange with strellis.distributed, which always
// passes the engine's own arrays back.
using Int32Array = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;
using Int64Array = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using Float32Array = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Moves the vector into a capsule-owned heap object and exposes its storage as
// a writable C-order array; the capsule frees it with the array.
template <typename T, typename Alloc>
py::array adopt(std::vector<T, Alloc>&& values, std::vector<py::ssize_t> shape) {
    using Vector = std::vector<T, Alloc>;
    // Held by a unique_ptr until the capsule takes it, so an exception thrown while the capsule is
    // built still frees the vector.
    auto owned = std::make_unique<Vector>(std::move(values));
    // An empty vector may have no storage; NumPy would then allocate its own.
    if (owned->data() == nullptr) owned->reserve(1);
    // Taken after the reserve. Moving a vector into the heap object keeps its buffer where it is,
    // so this pointer stays valid for the array's life.
    T* data = owned->data();
    // The capsule's destructor deletes the whole vector, allocator included, when NumPy drops the
    // array's base.
    py::capsule base(owned.get(), [](void* p) { delete static_cast<Vector*>(p); });
    // Released only once the capsule exists. From here on the capsule is the sole owner.
    owned.release();
    // Given a base object, pybind11 wraps `data` in place rather than copying it, and the array
    // keeps the capsule alive.
    return py::array_t<T>(std::move(shape), data, base);
}

// Moves every buffer out of the result, so `r` is left with moved-from vectors and must not be
// read afterwards.
py::dict walk_dict(strellis::WalkResult&& r) {
    // Each row of nodes and timestamps is one walk padded to max_walk_len. For example, 3 walks of
    // length up to 5 give two 3 by 5 arrays and a walk_lens of 3 entries.
    const auto walks = static_cast<py::ssize_t>(r.num_walks);
    const auto len = static_cast<py::ssize_t>(r.max_walk_len);
    py::dict out;
    out["nodes"] = adopt(std::move(r.nodes), {walks, len});
    out["timestamps"] = adopt(std::move(r.timestamps), {walks, len});
    out["walk_lens"] = adopt(std::move(r.walk_lens), {walks});
    // A walk of len nodes crosses len - 1 edges. A length of 0 maps to 0 hops rather than -1.
    const auto hops = len > 0 ? len - 1 : 0;
    // No walks still have the request's layout: [0, max_walk_len - 1, feature_dim].
    if (r.has_edge_features && r.feature_dim != 0 && hops != 0) {
        out["edge_features"] =
            adopt(std::move(r.edge_features), {walks, hops, static_cast<py::ssize_t>(r.feature_dim)});
    } else {
        out["edge_features"] = py::none();
    }
    return out;
}

// Docstrings for the bound methods below; each is passed as the last argument of its .def call.
const char* const kInitDoc =
    "Create a Strellis instance.\n\nArgs:\n    is_directed: Whether the graph is directed.\n    use_gpu: Use GPU "
    "acceleration. Default False.\n    max_time_capacity: Sliding-window duration. Edges older than\n        "
    "(latest_timestamp - max_time_capacity) are evicted. -1 for no limit.\n    enable_node2vec: Enable Node2Vec "
    "structural bias. Default False.\n    node2vec_p: Node2Vec return parameter. Default 1.0.\n    node2vec_q: "
    "Node2Vec in-out parameter. Default 1.0.\n    timescale_bound: Temporal weight normalization factor. Default "
    "1.0.\n";

const char* const kAddEdgesDoc =
    "Add a batch of edges. Features are optional.\n\nfeatures, when given, must be float32 and shaped either\n"
    "[num_edges, feature_dim] (2D) or a flat [num_edges * feature_dim] (1D). The\nfirst add_edges call pins "
    "feature_dim; every subsequent call must match\n(all-with-features or all-without, same dim). Features are "
    "stored CPU-side\nand kept in sync with the edge store across sort/merge and eviction.\n";

const char* const kGetWalksDoc =
    "Generate walks starting from every active node.\n\nReturns:\n    dict with:\n      \"nodes\":         int32 "
    "[num_walks, max_walk_len]\n      \"timestamps\":    int64 [num_walks, max_walk_len]\n      \"walk_lens\":     "
    "int64 [num_walks]\n      \"edge_features\": float32 [num_walks, max_walk_len - 1, feature_dim],\n               "
    "        or None when no features are attached. Padding slots\n                       past walk_lens[w] - 1 are "
    "zero rows.\n    Unused node / timestamp positions are padded with `padding_value`\n    (default -1). Also used "
    "for the edgeless slot in each walk (position 0\n    for forward walks, position walk_lens[i]-1 for backward "
    "walks).\n";

const char* const kGetWalksForNodesDoc =
    "Generate one walk per entry in node_ids.\n\nUnused node / timestamp positions are padded with "
    "`padding_value`\n(default -1). Also used for the edgeless slot in each walk (position 0\nfor forward walks, "
    "position walk_lens[i]-1 for backward walks).\n";

const char* const kGetWalksForLastBatchDoc =
    "Generate walks starting from the nodes in the most recent\nadd_edges call.\n\nFor directed graphs the start "
    "set is the unique sources of the last batch for\nforward walks and the unique targets for backward walks. For "
    "undirected graphs\nthe start set is the union of both. Returns the same dict as get_walks.\n\nUnused node / "
    "timestamp positions are padded with `padding_value`\n(default -1). Also used for the edgeless slot in each "
    "walk (position 0\nfor forward walks, position walk_lens[i]-1 for backward walks).\n";

const char* const kGetWalksGlobalDoc =
    "Generate `num_walks_total` walks whose start edges are sampled\nfrom the entire graph according to "
    "`start_bias`. Start nodes emerge\nfrom the edge-level sampling distribution \u2014 no uniform node "
    "coverage.\n";

namespace sb = strellis::bind;

// A batch converted as add_edges stores it; width 0 means no feature rows.
struct Batch {
    // Each column either borrows the caller's NumPy array or owns a converted copy, as sb::Column
    // describes.
    sb::Column<int32_t> sources;
    sb::Column<int32_t> targets;
    sb::Column<int64_t> timestamps;
    sb::Column<float> features;
    // Edges in the batch, taken from the length of sources after all three lengths are checked to
    // be equal.
    size_t count = 0;
    // Feature values per edge. With 0 the features column stays empty and no feature pointer
    // reaches the engine.
    size_t width = 0;
};

// Every dimension and length check runs before any value is converted, so a wrong shape is
// reported ahead of a bad element. Nothing reaches the engine here, so a refusal at any step
// stores nothing.
Batch convert_batch(const py::object& sources_in, const py::object& targets_in, const py::object& timestamps_in,
                    const py::object& features_in) {
    const py::array sources = sb::numeric_array(sources_in, "sources");
    const py::array targets = sb::numeric_array(targets_in, "targets");
    // Only timestamps accept datetime64 and timedelta64, which to_timestamps turns into counts of
    // their unit.
    const py::array timestamps = sb::numeric_array(timestamps_in, "timestamps", true);
    if (sources.ndim() != 1 || targets.ndim() != 1 || timestamps.ndim() != 1) {
        throw std::runtime_error("All arrays must be 1-dimensional");
    }
    const py::ssize_t n = sources.shape(0);
    if (targets.shape(0) != n || timestamps.shape(0) != n) {
        throw std::runtime_error("sources, targets, and timestamps must have the same length");
    }
    Batch b;
    b.count = static_cast<size_t>(n);
    // Stays an empty array when features is None, and is read again only when width ends up
    // non-zero.
    py::array feats;
    size_t width = 0;
    if (!features_in.is_none()) {
        feats = sb::feature_array(features_in);
        // 2-D features need one row per edge. For example, 3 edges with shape (3, 4) give width 4.
        if (feats.ndim() == 2) {
            if (feats.shape(0) != n) throw std::runtime_error("features row count must match edge count");
            width = static_cast<size_t>(feats.shape(1));
        } else if (feats.ndim() == 1) {
            // For n == 0 the division is skipped and width stays 0, so an empty batch never stores
            // features.
            if (n != 0) {
                // 1-D features split evenly among the edges. 12 values for 3 edges give width 4,
                // while 10 values are refused.
                if (feats.shape(0) % n != 0) {
                    throw std::runtime_error("1D features length must be a multiple of edge count");
                }
                // A length of 0 with n edges gives width 0, the same as passing no features.
                width = static_cast<size_t>(feats.shape(0) / n);
            }
        } else {
            throw std::runtime_error("features must be 1D or 2D");
        }
    }
    // Value conversion starts only here, once every shape is known to be right.
    b.sources = sb::to_node_ids(sources, "sources");
    b.targets = sb::to_node_ids(targets, "targets");
    b.timestamps = sb::to_timestamps(timestamps, "timestamps");
    if (b.count != 0 && width != 0) {  // without feature rows nothing of them is stored, nor checked
        b.features = sb::to_features(feats);
        b.width = width;
    }
    return b;
}

void add_edges(Engine self, const py::object& sources_in, const py::object& targets_in,
               const py::object& timestamps_in, const py::object& features_in) {
    // Conversion runs with the interpreter lock held, since it reads Python objects.
    const Batch b = convert_batch(sources_in, targets_in, timestamps_in, features_in);
    // Declared after b, so it is destroyed first. The lock is taken back before b's borrowed
    // arrays drop their Python references.
    const py::gil_scoped_release nogil;
    // The borrowed columns in b keep their arrays alive for the whole engine call.
    self->add_edges(b.sources.data, b.targets.data, b.timestamps.data, b.count,
                    b.width != 0 ? b.features.data : nullptr, b.width);
}

// A converted column as an array of the given shape, over the same storage.
template <typename T>
py::array column_array(sb::Column<T>&& c, std::vector<py::ssize_t> shape) {
    // A borrowed column's base is its source array, so the result is a view of the caller's
    // memory. An owned buffer instead gets a capsule that delete[]s it.
    py::object base = c.keep;
    if (c.owned) {
        base = py::capsule(c.owned.get(), [](void* p) { delete[] static_cast<T*>(p); });
        // Released after the capsule is built, so a throw while building it leaves the buffer
        // owned by the column.
        c.owned.release();
    }
    return py::array_t<T>(std::move(shape), c.data, base);
}

// add_edges' conversion alone, for strellis.distributed: a batch is checked and
// converted once, where it is given, before it is sent anywhere.
py::tuple converted_batch(const py::object& sources, const py::object& targets, const py::object& timestamps,
                          const py::object& features) {
    // Features come back 2-D as (n, width) even when given flat. For example, 12 values for 3
    // edges become a 3 by 4 array.
    Batch b = convert_batch(sources, targets, timestamps, features);
    const auto n = static_cast<py::ssize_t>(b.count);
    // None when the batch carries no feature rows, the same as a call without features.
    py::object feats = py::none();
    if (b.width != 0) feats = column_array(std::move(b.features), {n, static_cast<py::ssize_t>(b.width)});
    return py::make_tuple(column_array(std::move(b.sources), {n}), column_array(std::move(b.targets), {n}),
                          column_array(std::move(b.timestamps), {n}), feats);
}

// Runs a facade call without the interpreter lock: other Python threads go on,
// and a walk request's own thread can take the lock back to look for Ctrl-C.
template <typename F>
auto unlocked(F&& f) {
    // The lock is released only for f itself. The caller turns f's result into Python objects
    // after the lock is taken back.
    const py::gil_scoped_release nogil;
    return f();
}

// Called by the thread that runs a request, without the interpreter lock.
void check_interrupt() {
    // Takes the lock back just long enough to run Python's signal handlers. A pending
    // KeyboardInterrupt is thrown as error_already_set on the request's thread and unwinds the
    // request.
    const py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Maps a method name to its request kind. pybind11 turns std::invalid_argument into ValueError for
// an unknown name.
Kind request_kind(const std::string& request) {
    if (request == "get_walks") return Kind::AllNodes;
    if (request == "get_walks_for_last_batch") return Kind::LastBatch;
    if (request == "get_walks_global") return Kind::Global;
    if (request == "get_walks_for_nodes") return Kind::GivenNodes;
    throw std::invalid_argument("Unknown walk request: '" + request + "'");
}

// A request's configuration from its keywords: names parsed, walk count checked.
strellis::WalkConfig request_config(Kind kind, int32_t max_walk_len, int32_t num_walks_per_node,
                                    int32_t num_walks_total, const std::string& walk_bias,
                                    const std::string& direction, const std::string& start_bias,
                                    const std::string& kernel_mode, uint64_t seed, bool shuffle_walks,
                                    int32_t padding_value) {
    // Only the per-node kinds use num_walks_per_node; every other kind gets 1, whatever was
    // passed.
    const bool per_node = kind == Kind::AllNodes || kind == Kind::LastBatch;
    strellis::WalkConfig config =
        strellis::make_walk_config(max_walk_len, per_node ? num_walks_per_node : 1, walk_bias, direction,
                                   start_bias, kernel_mode, seed, shuffle_walks, padding_value);
    // num_walks_total is kept only for Global, and every other kind leaves it unset here.
    if (kind == Kind::Global) config.num_walks_total = num_walks_total;
    // Runs on the finished config, so its checks see the per-node count and the total as they were
    // set above.
    strellis::check_walk_request(kind, config);
    return config;
}

// The start nodes of get_walks_for_nodes: their shape is checked before any
// name is parsed, and an output that cannot fit is refused before they are converted.
sb::Column<int32_t> given_node_ids(const py::handle& node_ids_in, int32_t max_walk_len, size_t feature_dim) {
    // The order is numbers, then dimension, then output size from the length alone, and only then
    // conversion. A request too big for memory is refused before its ids are copied.
    const py::array node_ids = sb::numeric_array(node_ids_in, "node_ids");
    if (node_ids.ndim() != 1) throw std::runtime_error("node_ids must be 1-dimensional");
    // feature_dim adds each walk's edge-feature rows to the estimate. Callers without a window
    // pass 0.
    strellis::check_walk_memory(static_cast<size_t>(node_ids.shape(0)), max_walk_len, feature_dim);
    return sb::to_node_ids(node_ids, "node_ids");
}

// get_walks and get_walks_for_last_batch: same keywords, different start lists.
template <strellis::WalkResult (Strellis::*Request)(const strellis::WalkConfig&) const, Kind K>
py::dict per_node_walks(Engine self, int32_t max_walk_len, int32_t num_walks_per_node, const std::string& walk_bias,
                        const std::string& direction, const std::string& start_bias, const std::string& kernel_mode,
                        uint64_t seed, bool shuffle_walks, int32_t padding_value) {
    // The total is passed as 0, since request_config stores it only for Global.
    const strellis::WalkConfig config = request_config(K, max_walk_len, num_walks_per_node, 0, walk_bias, direction,
                                                       start_bias, kernel_mode, seed, shuffle_walks, padding_value);
    // Calls the member function chosen by the template argument. walk_dict runs after unlocked
    // returns, with the lock held again, because it builds Python objects.
    return walk_dict(unlocked([&] { return ((*self).*Request)(config); }));
}

py::dict walks_for_nodes(Engine self, const py::object& node_ids, int32_t max_walk_len, const std::string& walk_bias,
                         const std::string& direction, const std::string& start_bias, const std::string& kernel_mode,
                         uint64_t seed, bool shuffle_walks, int32_t padding_value) {
    // Node ids are checked and converted before the keyword names are parsed, so a bad node_ids is
    // reported first.
    const auto ids = given_node_ids(node_ids, max_walk_len, self->feature_dim());
    const strellis::WalkConfig config = request_config(Kind::GivenNodes, max_walk_len, 1, 0, walk_bias, direction,
                                                       start_bias, kernel_mode, seed, shuffle_walks, padding_value);
    // ids outlives the call, keeping a borrowed node_ids array alive while the lock is released.
    return walk_dict(unlocked([&] { return self->get_walks_for_nodes(ids.data, ids.size, config); }));
}

py::dict walks_global(Engine self, int32_t num_walks_total, int32_t max_walk_len, const std::string& walk_bias,
                      const std::string& direction, const std::string& start_bias, const std::string& kernel_mode,
                      uint64_t seed, bool shuffle_walks, int32_t padding_value) {
    // Global requests take one walk per start, and num_walks_total sets how many walks there are.
    const strellis::WalkConfig config =
        request_config(Kind::Global, max_walk_len, 1, num_walks_total, walk_bias, direction, start_bias,
                       kernel_mode, seed, shuffle_walks, padding_value);
    return walk_dict(unlocked([&] { return self->get_walks_global(config); }));
}

// Hooks for replicas of one stream (strellis.distributed): a request checked
// where it is made, its final start list, walks for a range of its rows, and a
// copy of the window.

// Every argument check of the request named `request` that needs no window, in
// the order the request makes them; returns node_ids converted (or None).
py::object checked_walk_request(const std::string& request, const py::object& node_ids, int32_t num_walks_total,
                                int32_t max_walk_len, int32_t num_walks_per_node, const std::string& walk_bias,
                                const std::string& direction, const std::string& start_bias,
                                const std::string& kernel_mode, uint64_t seed, bool shuffle_walks,
                                int32_t padding_value) {
    // Static, so no engine exists. feature_dim is taken as 0 in the memory check, and checks that
    // need a window are left to the engine.
    const Kind kind = request_kind(request);
    py::object ids = py::none();
    if (kind == Kind::GivenNodes) {
        sb::Column<int32_t> given = given_node_ids(node_ids, max_walk_len, 0);
        const auto n = static_cast<py::ssize_t>(given.size);
        // Returned as an array so the converted ids can be passed on as they are.
        ids = column_array(std::move(given), {n});
    }
    (void)request_config(kind, max_walk_len, num_walks_per_node, num_walks_total, walk_bias, direction, start_bias,
                         kernel_mode, seed, shuffle_walks, padding_value);
    return ids;
}

py::tuple walk_starts(Engine self, const std::string& request, const py::object& node_ids, int32_t num_walks_total,
                      int32_t max_walk_len, int32_t num_walks_per_node, const std::string& walk_bias,
                      const std::string& direction, const std::string& start_bias, const std::string& kernel_mode,
                      uint64_t seed, bool shuffle_walks, int32_t padding_value) {
    const Kind kind = request_kind(request);
    // Stays empty (null data, size 0) for every kind except GivenNodes.
    sb::Column<int32_t> ids;
    if (kind == Kind::GivenNodes) ids = given_node_ids(node_ids, max_walk_len, self->feature_dim());
    const strellis::WalkConfig config = request_config(kind, max_walk_len, num_walks_per_node, num_walks_total,
                                                       walk_bias, direction, start_bias, kernel_mode, seed,
                                                       shuffle_walks, padding_value);
    // Returns the start list and the seed the request resolved. Both go back to Python, so
    // _walks_for_start_rows can later be given that same seed.
    strellis::PreparedStarts p = self->prepare_walk_starts(kind, config, ids.data, ids.size);
    const auto n = static_cast<py::ssize_t>(p.starts.size());
    return py::make_tuple(adopt(std::move(p.starts), {n}), p.seed);
}

// starts is forcecast to C-order int32, which copies it only when the caller's array has another
// dtype or layout.
py::dict walks_for_start_rows(Engine self, const Int32Array& starts, uint64_t first_row, uint64_t seed,
                              int32_t max_walk_len, const std::string& walk_bias, const std::string& direction,
                              const std::string& start_bias, const std::string& kernel_mode, int32_t padding_value) {
    if (starts.ndim() != 1) throw std::runtime_error("starts must be 1-dimensional");
    // Built with one walk per start and no shuffling. The seed goes into the config and also,
    // together with first_row, to the engine call.
    const strellis::WalkConfig config = strellis::make_walk_config(max_walk_len, 1, walk_bias, direction, start_bias,
                                                                   kernel_mode, seed, false, padding_value);
    return walk_dict(unlocked([&] {
        return self->get_walks_for_start_rows(starts.data(), static_cast<size_t>(starts.shape(0)), first_row, config,
                                              seed);
    }));
}

py::dict window_state(Engine self) {
    // A copy of the window. Each of its vectors is then moved into an array without a second copy.
    strellis::WindowSnapshot s = self->snapshot_window();
    // m counts edges from sources, and targets and timestamps are shaped with the same m.
    const auto m = static_cast<py::ssize_t>(s.edges.sources.size());
    py::dict out;
    out["sources"] = adopt(std::move(s.edges.sources), {m});
    out["targets"] = adopt(std::move(s.edges.targets), {m});
    out["timestamps"] = adopt(std::move(s.edges.timestamps), {m});
    // Features become None when the snapshot holds none, otherwise an (m, feature_dim) array.
    if (s.features.empty()) {
        out["features"] = py::none();
    } else {
        out["features"] = adopt(std::move(s.features), {m, static_cast<py::ssize_t>(s.feature_dim)});
    }
    // Returned apart from features, so a window with no feature values still carries its dimension
    // to _restore_window.
    out["feature_dim"] = s.feature_dim;
    const auto ns = static_cast<py::ssize_t>(s.last_batch_sources.size());
    const auto nt = static_cast<py::ssize_t>(s.last_batch_targets.size());
    out["last_batch_sources"] = adopt(std::move(s.last_batch_sources), {ns});
    out["last_batch_targets"] = adopt(std::move(s.last_batch_targets), {nt});
    out["latest_timestamp"] = s.latest_timestamp;
    out["has_timestamp"] = s.has_timestamp;
    return out;
}

// Copies the array's values in C order and drops its shape, so 2-D features arrive flat.
template <typename T>
std::vector<T> flat_vector(const py::array_t<T, py::array::c_style | py::array::forcecast>& a) {
    return std::vector<T>(a.data(), a.data() + a.size());
}

// Builds a snapshot from copies of the given arrays and hands it to the engine, which replaces its
// whole state with it.
void restore_window(Engine self, const Int32Array& sources, const Int32Array& targets, const Int64Array& timestamps,
                    const std::optional<Float32Array>& features, size_t feature_dim,
                    const Int32Array& last_batch_sources, const Int32Array& last_batch_targets,
                    int64_t latest_timestamp, bool has_timestamp) {
    strellis::WindowSnapshot s;
    s.edges.sources = flat_vector(sources);
    s.edges.targets = flat_vector(targets);
    s.edges.timestamps = flat_vector(timestamps);
    // None leaves the snapshot's features empty.
    if (features) s.features = flat_vector(*features);
    s.feature_dim = feature_dim;
    s.last_batch_sources = flat_vector(last_batch_sources);
    s.last_batch_targets = flat_vector(last_batch_targets);
    s.latest_timestamp = latest_timestamp;
    s.has_timestamp = has_timestamp;
    self->restore_window(s);
}

// Wraps an id vector as a 1-D int32 array without copying it.
py::array id_array(std::vector<int32_t>&& ids) {
    const auto n = static_cast<py::ssize_t>(ids.size());
    return adopt(std::move(ids), {n});
}

// Docstrings of the three exception types that register_device_errors creates.
const char* const kDeviceErrorDoc =
    "A CUDA runtime call of a use_gpu instance failed (no usable device, an invalid\nargument, ...). The message "
    "names the source file, line and call and ends with\nthe runtime's description of the status. Base class of "
    "DeviceMemoryError and\nDeviceFaultError; a RuntimeError.";
const char* const kDeviceMemoryErrorDoc =
    "The GPU ran out of memory (the engine's arrays or Thrust's temporary storage).\nThe call changed nothing: "
    "the window and the instance are as they were.\nA DeviceError and a MemoryError.";
const char* const kDeviceFaultErrorDoc =
    "The GPU faulted (an illegal address, a failed kernel, an uncorrectable memory\nerror, ...). Such faults are "
    "sticky: the instance's device data is lost and\nevery later call that would use the device raises this "
    "error again until\nclear(); on a GPU the CUDA context stays unusable until the process restarts.\nHost "
    "instances are not affected. A DeviceError.";

// The three device error types: created once, kept by the module.
struct DeviceErrorTypes {
    // Borrowed pointers: the module attributes hold the references that keep these types alive.
    PyObject* error = nullptr;
    PyObject* memory = nullptr;
    PyObject* fault = nullptr;
};
// A global because the translator below must be a captureless function, so it cannot hold the
// types itself.
DeviceErrorTypes g_device_errors;

// PyErr_NewExceptionWithDoc returns a new reference, which the object steals. On failure, the
// Python error it set is rethrown.
py::object new_exception(const char* name, const char* doc, py::handle bases) {
    PyObject* type = PyErr_NewExceptionWithDoc(name, doc, bases.ptr(), nullptr);
    if (type == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(type);
}

void register_device_errors(py::module_& m) {
    const py::object error = new_exception("_strellis.DeviceError", kDeviceErrorDoc, PyExc_RuntimeError);
    // Two bases make DeviceMemoryError both a DeviceError and a MemoryError, so `except
    // MemoryError` also catches it.
    const py::object memory = new_exception("_strellis.DeviceMemoryError", kDeviceMemoryErrorDoc,
                                            py::make_tuple(error, py::handle(PyExc_MemoryError)));
    const py::object fault = new_exception("_strellis.DeviceFaultError", kDeviceFaultErrorDoc, error);
    m.attr("DeviceError") = error;
    m.attr("DeviceMemoryError") = memory;
    m.attr("DeviceFaultError") = fault;
    // Stored after the attributes are set, so the module already owns each type these pointers
    // name.
    g_device_errors = {error.ptr(), memory.ptr(), fault.ptr()};
    // A local translator applies only to this module's functions. An exception that matches none
    // of the three catches leaves this function uncaught, and pybind11 hands it on to the next
    // translator.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const strellis::DeviceMemoryError& e) {
            PyErr_SetString(g_device_errors.memory, e.what());
        } catch (const strellis::DeviceFaultError& e) {
            PyErr_SetString(g_device_errors.fault, e.what());
        } catch (const strellis::DeviceError& e) {
            PyErr_SetString(g_device_errors.error, e.what());
        }
    });
}

#ifdef STRELLIS_EMULATED_DEVICE
// Test hooks of the emulated device that this module's instances run on.
void add_emulator_hooks(py::module_& m) {
    // Exists only in emulated builds, where instances run on the emulated device.
    py::module_ emu = m.def_submodule("_emulator", "Test hooks of the emulated device (emulated builds only).");
    // The status travels as an int and is cast to cudaError_t. The default fault is
    // cudaErrorIllegalAddress.
    emu.def(
        "set_device_fault", [](int status) { strellis::emu::set_device_fault(static_cast<cudaError_t>(status)); },
        py::arg("status") = static_cast<int>(cudaErrorIllegalAddress),
        "Fault the device now: every later runtime call returns `status`.");
    // k counts runtime calls and launches from now; 0 turns the countdown off.
    emu.def(
        "set_device_fault_countdown",
        [](long k, int status) { strellis::emu::set_device_fault_countdown(k, static_cast<cudaError_t>(status)); },
        py::arg("k"), py::arg("status") = static_cast<int>(cudaErrorIllegalAddress),
        "Fault the device at the k-th runtime call or launch from now (0 disables).");
    emu.def("clear_device_fault", &strellis::emu::clear_device_fault, "Forget the fault (a process restart).");
    emu.def(
        "device_fault", [] { return static_cast<int>(strellis::emu::device_fault()); },
        "The fault status, 0 if none.");
    emu.def("set_device_alloc_countdown", &strellis::emu::set_device_alloc_countdown, py::arg("k"),
            "Make the k-th device allocation from now fail with out of memory (0 disables).");
    emu.def("set_deferred_kernel_faults", &strellis::emu::set_deferred_kernel_faults, py::arg("on"),
            "Report kernel faults at the next synchronising call instead of the launch check.");
    emu.def("deferred_kernel_faults", &strellis::emu::deferred_kernel_faults);
    emu.def("set_device_memory_bytes", &strellis::emu::set_device_memory_bytes, py::arg("bytes"),
            "The device's memory (0: the default of 8 GiB).");
    emu.def("live_device_allocations", &strellis::emu::live_device_allocations);
    emu.def("device_bytes_in_use", &strellis::emu::device_bytes_in_use);
    // Reads the count of failed device frees recorded so far.
    emu.def(
        "release_failures", [] { return strellis::device_release_failures().count; },
        "Failed device frees so far (recorded, never raised).");
}
#endif

#ifdef STRELLIS_WITH_CUDA
// The device cost ledger, read around a call by tests and benchmarks.
void add_ledger(py::module_& m) {
    // Compiled only with STRELLIS_WITH_CUDA, so the submodule is absent from host-only builds.
    py::module_ ledger = m.def_submodule("_ledger", "Counts of the device work the engine asks for (device builds only).");
    ledger.def("reset", &strellis::reset_device_ledger, "Zero the counts; the peak restarts from the bytes held now.");
    ledger.def(
        "read",
        [] {
            // Read once into a local copy, and every field of the dict comes from that copy.
            const strellis::DeviceLedger l = strellis::device_ledger();
            py::dict d;
            d["launches"] = l.launches;
            d["thrust_calls"] = l.thrust_calls;
            d["mallocs"] = l.mallocs;
            d["malloc_bytes"] = l.malloc_bytes;
            d["frees"] = l.frees;
            d["free_bytes"] = l.free_bytes;
            d["h2d_copies"] = l.h2d_copies;
            d["h2d_bytes"] = l.h2d_bytes;
            d["d2h_copies"] = l.d2h_copies;
            d["d2h_bytes"] = l.d2h_bytes;
            d["d2d_copies"] = l.d2d_copies;
            d["d2d_bytes"] = l.d2d_bytes;
            d["memsets"] = l.memsets;
            d["syncs"] = l.syncs;
            d["peak_bytes"] = l.peak_bytes;
            d["live_bytes"] = l.live_bytes;
            return d;
        },
        "The counts since the last reset, as a dict.");
}
#endif

}  // namespace

// Registers the error types and the build-specific submodules first, then the Strellis class, then
// the process-wide settings.
PYBIND11_MODULE(_strellis, m) {
    m.doc() = "Strellis: GPU-accelerated streaming temporal random walks";
    register_device_errors(m);
#ifdef STRELLIS_EMULATED_DEVICE
    add_emulator_hooks(m);
#endif
#ifdef STRELLIS_WITH_CUDA
    add_ledger(m);
#endif

    // The unique_ptr holder is what the Engine caster checks for. py::init builds it, so an
    // instance made by __new__ alone has none.
    py::class_<Strellis, std::unique_ptr<Strellis>>(m, "Strellis")
        .def(py::init<bool, bool, int64_t, bool, double, double, double, bool>(), py::arg("is_directed"),
             py::arg("use_gpu") = false, py::arg("max_time_capacity") = int64_t{-1},
             py::arg("enable_node2vec") = false, py::arg("node2vec_p") = 1.0, py::arg("node2vec_q") = 1.0,
             py::arg("timescale_bound") = 1.0, py::arg("fast_sampling") = false, kInitDoc)
        .def("add_edges", &add_edges, py::arg("sources"), py::arg("targets"), py::arg("timestamps"),
             py::arg("features") = py::none(), kAddEdgesDoc)
        .def("get_walks", &per_node_walks<&Strellis::get_walks, Kind::AllNodes>,
            py::arg("max_walk_len") = 10, py::arg("num_walks_per_node") = 1, py::arg("walk_bias") = "Uniform",
            py::arg("direction") = "Forward", py::arg("start_bias") = "Uniform",
            py::arg("kernel_mode") = "NodeGrouped", py::arg("seed") = uint64_t{0}, py::arg("shuffle_walks") = true,
            py::arg("padding_value") = -1, kGetWalksDoc)
        .def("get_walks_for_nodes", &walks_for_nodes, py::arg("node_ids"), py::arg("max_walk_len") = 10,
             py::arg("walk_bias") = "Uniform", py::arg("direction") = "Forward", py::arg("start_bias") = "Uniform",
             py::arg("kernel_mode") = "NodeGrouped", py::arg("seed") = uint64_t{0}, py::arg("shuffle_walks") = true,
             py::arg("padding_value") = -1, kGetWalksForNodesDoc)
        .def("get_walks_for_last_batch", &per_node_walks<&Strellis::get_walks_for_last_batch, Kind::LastBatch>,
            py::arg("max_walk_len") = 10, py::arg("num_walks_per_node") = 1, py::arg("walk_bias") = "Uniform",
            py::arg("direction") = "Forward", py::arg("start_bias") = "Uniform",
            py::arg("kernel_mode") = "NodeGrouped", py::arg("seed") = uint64_t{0}, py::arg("shuffle_walks") = true,
            py::arg("padding_value") = -1, kGetWalksForLastBatchDoc)
        .def("get_walks_global", &walks_global, py::arg("num_walks_total"), py::arg("max_walk_len") = 10,
             py::arg("walk_bias") = "Uniform", py::arg("direction") = "Forward", py::arg("start_bias") = "Uniform",
             py::arg("kernel_mode") = "NodeGrouped", py::arg("seed") = uint64_t{0}, py::arg("shuffle_walks") = true,
             py::arg("padding_value") = -1, kGetWalksGlobalDoc)
        .def(
            "get_node_ids", [](Engine self) { return id_array(unlocked([&] { return self->get_node_ids(); })); },
            "Return a numpy array of active node IDs.")
        .def(
            "get_edges",
            [](Engine self) {
                // The copy is made without the lock, and the arrays are built after it is taken
                // back.
                strellis::EdgeArrays e = unlocked([&] { return self->get_edges(); });
                const auto n = static_cast<py::ssize_t>(e.sources.size());
                py::dict out;
                out["sources"] = adopt(std::move(e.sources), {n});
                out["targets"] = adopt(std::move(e.targets), {n});
                out["timestamps"] = adopt(std::move(e.timestamps), {n});
                return out;
            },
            "Return a dict of edge arrays: {sources, targets, timestamps}.")
        .def(
            "edge_count", [](Engine self) { return self->edge_count(); }, py::call_guard<py::gil_scoped_release>(),
            "Number of edges in the active window.")
        .def(
            "node_count", [](Engine self) { return self->node_count(); }, py::call_guard<py::gil_scoped_release>(),
            "Number of active nodes.")
        .def(
            "clear", [](Engine self) { self->clear(); }, py::call_guard<py::gil_scoped_release>(),
            "Clear the graph, feature matrix, and last-batch tracking.")
        .def(
            "release_device_pool", [](Engine self) { self->release_device_pool(); },
            py::call_guard<py::gil_scoped_release>(),
            "Free the device memory kept for later walk requests (clear() and deletion free it too).")
        .def_property_readonly("feature_dim",
                               [](Engine self) { return unlocked([&] { return self->feature_dim(); }); })
        .def_property_readonly("is_directed", [](Engine self) { return self->is_directed(); })
        .def_property_readonly("use_gpu", [](Engine self) { return self->use_gpu(); })
        .def_property_readonly("max_time_capacity", [](Engine self) { return self->max_time_capacity(); })
        .def_property_readonly("enable_node2vec", [](Engine self) { return self->enable_node2vec(); })
        .def_property_readonly(
            "last_batch_sources",
            [](Engine self) { return id_array(unlocked([&] { return self->last_batch_sources(); })); })
        .def_property_readonly(
            "last_batch_targets",
            [](Engine self) { return id_array(unlocked([&] { return self->last_batch_targets(); })); })
        .def_static("_check_walk_request", &checked_walk_request, py::arg("request"), py::arg("node_ids") = py::none(),
                    py::arg("num_walks_total") = 0, py::arg("max_walk_len") = 10, py::arg("num_walks_per_node") = 1,
                    py::arg("walk_bias") = "Uniform", py::arg("direction") = "Forward",
                    py::arg("start_bias") = "Uniform", py::arg("kernel_mode") = "NodeGrouped",
                    py::arg("seed") = uint64_t{0}, py::arg("shuffle_walks") = true, py::arg("padding_value") = -1,
                    "The argument checks of a walk request (named by its method) that need no window; returns "
                    "node_ids converted, or None.")
        .def_static("_convert_batch", &converted_batch, py::arg("sources"), py::arg("targets"),
                    py::arg("timestamps"), py::arg("features") = py::none(),
                    "add_edges' checks and conversion of a batch: (sources, targets, timestamps, features or "
                    "None).")
        .def_static("_walk_memory_bytes", &strellis::walk_bytes_estimate, py::arg("num_walks"),
                    py::arg("max_walk_len"), py::arg("feature_dim"), "Estimated bytes of a walk request's output.")
        .def_static("_check_walk_memory", &strellis::check_walk_memory, py::arg("num_walks"),
                    py::arg("max_walk_len"), py::arg("feature_dim"),
                    "MemoryError when such an output would not fit in this machine's memory.")
        .def_static("_machine_memory_bytes", &strellis::machine_memory_bytes,
                    "Physical memory, or the cgroup limit when lower.")
        .def("_walk_starts", &walk_starts, py::arg("request"), py::arg("node_ids") = py::none(),
             py::arg("num_walks_total") = 0, py::arg("max_walk_len") = 10, py::arg("num_walks_per_node") = 1,
             py::arg("walk_bias") = "Uniform", py::arg("direction") = "Forward", py::arg("start_bias") = "Uniform",
             py::arg("kernel_mode") = "NodeGrouped", py::arg("seed") = uint64_t{0}, py::arg("shuffle_walks") = true,
             py::arg("padding_value") = -1,
             "The final start list of a walk request (named by its method) and its resolved seed.")
        .def("_walks_for_start_rows", &walks_for_start_rows, py::arg("starts"), py::arg("first_row"),
             py::arg("seed"), py::arg("max_walk_len") = 10, py::arg("walk_bias") = "Uniform",
             py::arg("direction") = "Forward", py::arg("start_bias") = "Uniform",
             py::arg("kernel_mode") = "NodeGrouped", py::arg("padding_value") = -1,
             "Rows first_row .. first_row + len(starts) - 1 of a request prepared by _walk_starts.")
        .def("_window_state", &window_state, "A copy of the window, for _restore_window.")
        .def("_restore_window", &restore_window, py::arg("sources"), py::arg("targets"), py::arg("timestamps"),
             py::arg("features"), py::arg("feature_dim"), py::arg("last_batch_sources"),
             py::arg("last_batch_targets"), py::arg("latest_timestamp"), py::arg("has_timestamp"),
             "Replace the whole state by a copy taken with _window_state.");

    // One process-wide hook: every request thread, of any instance, reaches check_interrupt
    // through it.
    strellis::set_interrupt_check(&check_interrupt);
    // Thread counts are process-wide settings, shared by every instance rather than kept per
    // engine.
    m.def("set_num_threads", &strellis::set_num_threads, py::arg("n"),
          "Threads for host walk generation and ingestion; n <= 0 returns to the default\n(STRELLIS_NUM_THREADS, "
          "else every hardware thread).");
    m.def("get_num_threads", &strellis::get_num_threads, "Threads host requests use.");
    // Sets how many walks a host thread interleaves, which changes only how their memory reads
    // overlap, not the walks produced.
    m.def("set_walks_in_flight", &strellis::set_walks_in_flight, py::arg("n"),
          "Walks each host thread advances together, so that their memory reads overlap (1 to 64; 1 takes\n"
          "them one at a time); n <= 0 returns to the default. Walks do not depend on it.");
    m.def("get_walks_in_flight", &strellis::get_walks_in_flight, "Walks each host thread advances together.");
}
