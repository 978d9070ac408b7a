// The emulated device's launcher: blocks in turn, the threads of a block as
// fibers that yield only at barriers.
//
// A fiber is started once with makecontext/swapcontext and afterwards
// switched with _setjmp/_longjmp, which (unlike swapcontext) makes no system
// call; fibers and their stacks are reused across blocks and launches, so a
// kernel without barriers pays two cheap switches per thread.
#undef _FORTIFY_SOURCE  // its longjmp check rejects jumps between stacks
#include <setjmp.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "cuda/emu/launch.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define STRELLIS_EMU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STRELLIS_EMU_ASAN 1
#endif
#endif
#ifdef STRELLIS_EMU_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace strellis::emu {
namespace {

constexpr std::size_t kStackBytes = std::size_t{256} << 10;
constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr std::size_t kMaxSharedBytes = 48 << 10;
// Fresh shared memory holds garbage, as on hardware, never convenient zeros.
constexpr unsigned char kSharedFill = 0xA5;

enum class ThreadState { Running, AtBarrier, Done };

struct Fiber {
    void* mapping = nullptr;  // guard page + stack
    char* stack = nullptr;
    ucontext_t start{};
    jmp_buf resume{};
    bool started = false;
    ThreadState state = ThreadState::Done;
    void* fake_stack = nullptr;  // AddressSanitizer's bookkeeping while switched out

    Fiber() {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        mapping = mmap(nullptr, kStackBytes + page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED) std::abort();
        mprotect(mapping, page, PROT_NONE);  // an overflow faults instead of corrupting
        stack = static_cast<char*>(mapping) + page;
    }
    ~Fiber() { munmap(mapping, kStackBytes + static_cast<std::size_t>(sysconf(_SC_PAGESIZE))); }
    // Abandons the thread parked on this stack; the next use starts afresh.
    void restart() {
        started = false;
#ifdef STRELLIS_EMU_ASAN
        ASAN_UNPOISON_MEMORY_REGION(stack, kStackBytes);
#endif
    }
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;
};

// State of the launch in progress (one at a time per process).
struct Launch {
    jmp_buf main{};
    void* main_fake_stack = nullptr;
    Fiber* current = nullptr;
    void (*body)(void*) = nullptr;
    void* ctx = nullptr;
    bool exception = false;
};

std::mutex g_launch_mutex;
Launch* g_launch = nullptr;
thread_local bool t_in_launch = false;
// The launching thread's stack, as AddressSanitizer reports it on each entry into a fiber.
const void* g_main_stack_bottom = nullptr;
std::size_t g_main_stack_size = 0;
std::vector<std::unique_ptr<Fiber>> g_fibers;  // guarded by g_launch_mutex

struct OrderSettings {
    bool shuffled;
    std::uint64_t seed;
    std::uint64_t launches = 0;
};

OrderSettings& order_settings() {
    static OrderSettings s = [] {
        const char* env = std::getenv("STRELLIS_EMU_ORDER");
        return OrderSettings{env != nullptr && std::strcmp(env, "shuffled") == 0, 0x5eed};
    }();
    return s;
}

void asan_start_switch(void** fake_stack_save, const void* bottom, std::size_t size) {
#ifdef STRELLIS_EMU_ASAN
    __sanitizer_start_switch_fiber(fake_stack_save, bottom, size);
#else
    (void)fake_stack_save, (void)bottom, (void)size;
#endif
}

void asan_finish_switch(void* fake_stack_save, const void** old_bottom, std::size_t* old_size) {
#ifdef STRELLIS_EMU_ASAN
    __sanitizer_finish_switch_fiber(fake_stack_save, old_bottom, old_size);
#else
    (void)fake_stack_save, (void)old_bottom, (void)old_size;
#endif
}

// From fiber `self` back to the launcher.
void yield_to_launcher(Fiber* self) {
    Launch& l = *g_launch;
    if (_setjmp(self->resume) == 0) {
        asan_start_switch(&self->fake_stack, g_main_stack_bottom, g_main_stack_size);
        _longjmp(l.main, 1);
    }
    asan_finish_switch(self->fake_stack, &g_main_stack_bottom, &g_main_stack_size);
}

// A fiber outlives launches: each turn reads the launch in progress afresh.
void fiber_main() {
    Fiber* self = g_launch->current;
    asan_finish_switch(nullptr, &g_main_stack_bottom, &g_main_stack_size);
    for (;;) {
        try {
            g_launch->body(g_launch->ctx);
        } catch (...) {
            g_launch->exception = true;
        }
        self->state = ThreadState::Done;
        yield_to_launcher(self);
    }
}

// Runs fiber f until its thread reaches a barrier or returns.
void resume(Fiber& f) {
    Launch& l = *g_launch;
    l.current = &f;
    f.state = ThreadState::Running;
    if (_setjmp(l.main) == 0) {
        asan_start_switch(&l.main_fake_stack, f.stack, kStackBytes);
        if (f.started) {
            _longjmp(f.resume, 1);
        }
        f.started = true;
        getcontext(&f.start);
        f.start.uc_stack.ss_sp = f.stack;
        f.start.uc_stack.ss_size = kStackBytes;
        f.start.uc_link = nullptr;
        makecontext(&f.start, fiber_main, 0);
        ucontext_t here;
        swapcontext(&here, &f.start);  // never resumed: the fiber comes back by _longjmp
    }
    asan_finish_switch(l.main_fake_stack, nullptr, nullptr);
}

uint3 coords(std::uint64_t linear, dim3 extent) {
    return uint3{static_cast<unsigned>(linear % extent.x), static_cast<unsigned>(linear / extent.x % extent.y),
                 static_cast<unsigned>(linear / (std::uint64_t{extent.x} * extent.y))};
}

bool valid_configuration(dim3 grid, dim3 block, std::size_t shared_bytes) {
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0) return false;
    if (block.x > 1024 || block.y > 1024 || block.z > 64) return false;
    if (std::uint64_t{block.x} * block.y * block.z > kMaxThreadsPerBlock) return false;
    if (grid.x > 0x7fffffffu || grid.y > 65535 || grid.z > 65535) return false;
    return shared_bytes <= kMaxSharedBytes;
}

unsigned char* g_shared = nullptr;

// Runs one block; returns an empty string or the description of a fault.
std::string run_block(unsigned threads, std::mt19937_64* rng) {
    std::vector<unsigned> order(threads);
    std::iota(order.begin(), order.end(), 0u);
    const dim3 block = detail::g_block_dim;
    for (unsigned barrier = 0;; ++barrier) {
        if (rng != nullptr) std::shuffle(order.begin(), order.end(), *rng);
        unsigned waiting = 0;
        unsigned done = 0;
        for (unsigned t : order) {
            Fiber& f = *g_fibers[t];
            if (f.state == ThreadState::AtBarrier || barrier == 0) {
                detail::g_thread_idx = coords(t, block);
                resume(f);
                if (g_launch->exception) return "a thread threw a C++ exception";
            }
            (f.state == ThreadState::AtBarrier ? waiting : done) += 1;
        }
        if (waiting == 0) return {};
        if (done > 0) {
            return "__syncthreads() number " + std::to_string(barrier + 1) + " reached by " +
                   std::to_string(waiting) + " of " + std::to_string(threads) +
                   " threads; the others had returned";
        }
    }
}

}  // namespace

void set_shuffled_order(bool on, std::uint64_t seed) {
    std::lock_guard<std::mutex> lock(g_launch_mutex);
    order_settings() = OrderSettings{on, seed};
}

bool shuffled_order() {
    std::lock_guard<std::mutex> lock(g_launch_mutex);
    return order_settings().shuffled;
}

namespace detail {

void run_grid(dim3 grid, dim3 block, std::size_t shared_bytes, void (*thread_body)(void*), void* ctx) {
    if (t_in_launch) {
        set_kernel_fault("kernel launched from device code (not supported)");
        return;
    }
    if (!launch_may_run()) return;
    if (!valid_configuration(grid, block, shared_bytes)) {
        set_last_error(cudaErrorInvalidConfiguration);
        return;
    }
    std::lock_guard<std::mutex> lock(g_launch_mutex);
    t_in_launch = true;
    const unsigned threads = block.x * block.y * block.z;
    while (g_fibers.size() < threads) g_fibers.push_back(std::make_unique<Fiber>());
    Launch launch;
    launch.body = thread_body;
    launch.ctx = ctx;
    g_launch = &launch;
    std::unique_ptr<unsigned char[]> shared(shared_bytes > 0 ? new unsigned char[shared_bytes] : nullptr);
    g_shared = shared.get();
    g_grid_dim = grid;
    g_block_dim = block;

    OrderSettings& order = order_settings();
    std::unique_ptr<std::mt19937_64> rng;
    const std::uint64_t blocks = std::uint64_t{grid.x} * grid.y * grid.z;
    std::vector<std::uint64_t> block_order;
    if (order.shuffled) {
        rng = std::make_unique<std::mt19937_64>(order.seed + 0x9E3779B97F4A7C15ull * ++order.launches);
        block_order.resize(blocks);
        std::iota(block_order.begin(), block_order.end(), std::uint64_t{0});
        std::shuffle(block_order.begin(), block_order.end(), *rng);
    }
    for (std::uint64_t i = 0; i < blocks; ++i) {
        const std::uint64_t b = order.shuffled ? block_order[i] : i;
        g_block_idx = coords(b, grid);
        if (shared_bytes > 0) std::memset(g_shared, kSharedFill, shared_bytes);
        const std::string fault = run_block(threads, rng.get());
        if (!fault.empty()) {
            // Threads left inside the kernel are abandoned; their fibers start afresh next time.
            for (unsigned t = 0; t < threads; ++t) {
                if (g_fibers[t]->state != ThreadState::Done) g_fibers[t]->restart();
                g_fibers[t]->state = ThreadState::Done;
            }
            set_kernel_fault("block " + std::to_string(b) + ": " + fault);
            break;
        }
    }
    g_shared = nullptr;
    g_launch = nullptr;
    t_in_launch = false;
}

void sync_threads() {
    if (g_launch == nullptr || !t_in_launch) {
        set_kernel_fault("__syncthreads() called outside a kernel");
        return;
    }
    Fiber* self = g_launch->current;
    self->state = ThreadState::AtBarrier;
    yield_to_launcher(self);
}

void* dynamic_shared_memory() { return g_shared; }

}  // namespace detail
}  // namespace strellis::emu
