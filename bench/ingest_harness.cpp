// Ingestion cases of bench_stream.py without Python in the way, for profiling
// (perf, callgrind) and quick before/after runs of one build:
//
//   strellis_bench_ingest DIR CASE [ARGS]
//
// DIR holds the benchmark stream as raw arrays (src.i32, dst.i32, ts.i64;
// bench_stream.py --dump DIR writes them). Cases, all on a directed graph:
//   bulk N B          N edges in B equal batches, no window
//   batches W B C     C batches of B edges into a full window of W edges
//   late W B C        the same with timestamps older than the newest stored edge
//   memory W          bytes held after streaming 2W edges through a window of W
//                     in 200-edge batches, and those batches' CPU time
// Prints one JSON line: process CPU seconds (medians per batch for the batch
// cases) and the store's bytes. With STRELLIS_BENCH_EACH set, the batch and
// bulk cases also print every batch's CPU time to stderr (the medians hide the
// batches that compact, slide or grow the store).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/strellis.hpp"

namespace {

template <typename T>
std::vector<T> read_raw(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    const auto bytes = static_cast<size_t>(f.tellg());
    std::vector<T> out(bytes / sizeof(T));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(T)));
    return out;
}

double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Stream {
    std::vector<int32_t> src;
    std::vector<int32_t> dst;
    std::vector<int64_t> ts;
};

// A directed engine whose window is as long as the first `window` edges, holding them.
std::unique_ptr<strellis::Strellis> filled(const Stream& s, size_t window) {
    auto g = std::make_unique<strellis::Strellis>(true, false, s.ts[window - 1] - s.ts[0], false, 1.0, 1.0, 1.0);
    for (size_t lo = 0; lo < window; lo += 1000000) {
        const size_t n = std::min<size_t>(1000000, window - lo);
        g->add_edges(s.src.data() + lo, s.dst.data() + lo, s.ts.data() + lo, n);
    }
    return g;
}

// Bytes of the flat layout of the same window: edges, global group offsets
// and timestamps, active flags, and per direction node offsets, entries,
// group starts and node group offsets.
size_t flat_bytes(const strellis::TemporalGraph& g) {
    const size_t ids = g.max_node_id < 0 ? 0 : static_cast<size_t>(g.max_node_id) + 1;
    size_t flat = g.num_edges * 16 + (g.num_ts_groups + 1) * 8 + g.num_ts_groups * 8 + ids * 4;
    for (bool inbound : {false, true}) {
        if (inbound && !g.is_directed) break;
        const auto& d = g.h.direction(inbound);
        flat += 2 * (ids + 1) * 8 + d.num_entries * 8 + d.num_groups * 8;
    }
    return flat;
}

// Where a store's bytes go, in MB, to stderr: the log, global groups and
// flags together, then per direction the node records, entries and groups,
// each with what is live.
void print_breakdown(const strellis::StreamStore& h) {
    const double mb = 1.0 / (1 << 20);
    size_t dirs = 0;
    for (bool inbound : {false, true}) {
        if (inbound && !h.directed()) break;
        const auto& d = h.direction(inbound);
        const size_t nodes = d.spans.size() * sizeof(strellis::NodeSpan);
        // Element sizes from the arrays themselves, which may change width.
        const size_t entry_bytes = sizeof(d.entries.data()[0]);
        const size_t group_bytes = sizeof(d.group_starts.data()[0]) + sizeof(d.group_stamps.data()[0]);
        const size_t entries = d.entries.size() * entry_bytes;
        const size_t groups = d.group_starts.size() * group_bytes;
        dirs += nodes + entries + groups;
        std::fprintf(stderr,
                     "%s: nodes %.1f, entries %.1f (used %.1f, in blocks %.1f, live %.1f), groups %.1f (used %.1f, "
                     "in blocks %.1f, live %.1f)\n",
                     inbound ? "in" : "out", nodes * mb, entries * mb, d.entries_used * entry_bytes * mb,
                     d.entry_room * entry_bytes * mb, d.num_entries * entry_bytes * mb, groups * mb,
                     d.groups_used * group_bytes * mb, d.group_room * group_bytes * mb, d.num_groups * group_bytes * mb);
    }
    std::fprintf(stderr, "log, global groups, flags, Node2Vec sets: %.1f (edges %.1f live)\n",
                 (h.bytes() - dirs) * mb, h.num_edges() * 16 * mb);
}

// With PERF_CTL set to perf record's control fifo (perf record -D -1
// --control fifo:CTL), only the timed part is recorded.
void profile_from_here() {
    const char* ctl = std::getenv("PERF_CTL");
    if (ctl == nullptr) return;
    std::ofstream f(ctl);
    f << "enable" << std::endl;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s DIR bulk N B | batches W B C | late W B C | memory W\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::string which = argv[2];
    const auto arg = [&](int i) { return static_cast<size_t>(std::strtoull(argv[i], nullptr, 10)); };
    Stream s{read_raw<int32_t>(dir + "/src.i32"), read_raw<int32_t>(dir + "/dst.i32"), read_raw<int64_t>(dir + "/ts.i64")};

    if (which == "bulk" && argc >= 5) {
        const size_t n = std::min(arg(3), s.src.size());
        const size_t step = (n + arg(4) - 1) / arg(4);
        strellis::Strellis g(true, false, -1, false, 1.0, 1.0, 1.0);
        profile_from_here();
        const double t0 = cpu_now();
        const bool each = std::getenv("STRELLIS_BENCH_EACH") != nullptr;
        for (size_t lo = 0; lo < n; lo += step) {
            const double b0 = cpu_now();
            g.add_edges(s.src.data() + lo, s.dst.data() + lo, s.ts.data() + lo, std::min(step, n - lo));
            if (each) std::fprintf(stderr, "batch %zu: %.2f ms\n", lo / step, 1e3 * (cpu_now() - b0));
        }
        const double cpu = cpu_now() - t0;
        if (each) print_breakdown(g.graph().h);
        std::printf("{\"case\": \"bulk\", \"edges\": %zu, \"cpu_s\": %.4f, \"bytes\": %zu, \"ratio\": %.3f}\n",
                    g.edge_count(), cpu, g.graph().h.bytes(),
                    static_cast<double>(g.graph().h.bytes()) / static_cast<double>(flat_bytes(g.graph())));
        return 0;
    }
    if ((which == "batches" || which == "late") && argc >= 6) {
        const size_t window = arg(3);
        const size_t batch = arg(4);
        const size_t count = arg(5);
        const auto engine = filled(s, window);
        strellis::Strellis& g = *engine;
        std::mt19937_64 rng(3);
        std::vector<double> cpu;
        std::vector<int64_t> late(batch);
        profile_from_here();
        for (size_t b = 0; b < count + 3; ++b) {
            const size_t lo = window + b * batch;
            if (lo + batch > s.src.size()) break;
            const int64_t* t = s.ts.data() + lo;
            if (which == "late") {
                const int64_t span = s.ts[lo - 1] - s.ts[lo - window];
                std::uniform_int_distribution<int64_t> back(1, std::max<int64_t>(span / 10, 2));
                for (size_t i = 0; i < batch; ++i) late[i] = s.ts[lo - 1] - back(rng);
                t = late.data();
            }
            const double t0 = cpu_now();
            g.add_edges(s.src.data() + lo, s.dst.data() + lo, t, batch);
            if (b >= 3) cpu.push_back(cpu_now() - t0);
            if (std::getenv("STRELLIS_BENCH_EACH") != nullptr) std::fprintf(stderr, "batch %zu: %.2f ms\n", b, 1e3 * (cpu_now() - t0));
        }
        std::printf("{\"case\": \"%s\", \"window\": %zu, \"batch\": %zu, \"cpu_ms\": %.4f, \"bytes\": %zu}\n",
                    which.c_str(), g.edge_count(), batch, 1e3 * median(cpu), g.graph().h.bytes());
        return 0;
    }
    if (which == "memory") {
        const size_t window = arg(3);
        const auto engine = filled(s, window);
        strellis::Strellis& g = *engine;
        // Its batches' total CPU time: what the store's upkeep (moves,
        // compactions) costs on average, where a median would miss it.
        const double t0 = cpu_now();
        for (size_t lo = window; lo + 200 <= std::min(2 * window, s.src.size()); lo += 200) {
            g.add_edges(s.src.data() + lo, s.dst.data() + lo, s.ts.data() + lo, 200);
        }
        const double cpu = cpu_now() - t0;
        const size_t flat = flat_bytes(g.graph());
        if (std::getenv("STRELLIS_BENCH_EACH") != nullptr) print_breakdown(g.graph().h);
        std::printf("{\"case\": \"memory\", \"window\": %zu, \"cpu_s\": %.4f, \"bytes\": %zu, \"flat_bytes\": %zu, "
                    "\"ratio\": %.3f}\n",
                    g.edge_count(), cpu, g.graph().h.bytes(), flat,
                    static_cast<double>(g.graph().h.bytes()) / static_cast<double>(flat));
        return 0;
    }
    std::fprintf(stderr, "unknown case\n");
    return 2;
}
