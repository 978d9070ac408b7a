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
    const char* barrier_file = nullptr;  // the __syncthreads() it waits at
    int barrier_line = 0;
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
    std::string fault;  // what ended a thread early, when the emulator knows
};

// A fault found by the checks of shared memory: ends the thread that made the access.
struct SharedMemoryFault {
    std::string what;
};

// What each byte of dynamic shared memory saw: the last writer and up to two
// distinct readers, stamped with the interval (between two barriers) and
// the block in which they came. Stamps only grow, so nothing is cleared.
constexpr unsigned kNoThread = ~0u;
struct SharedByte {
    std::uint64_t written_block = 0;
    std::uint64_t write_interval = 0;
    std::uint64_t read_interval = 0;
    unsigned writer = kNoThread;
    unsigned reader_a = kNoThread;
    unsigned reader_b = kNoThread;
};

struct SharedShadow {
    std::vector<SharedByte> bytes;
    std::uint64_t block = 0;     // serial of the block in progress
    std::uint64_t interval = 0;  // serial of the barrier interval in progress
    std::size_t size = 0;        // dynamic shared bytes of the launch
    unsigned thread = 0;         // linear index of the running thread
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
        } catch (const SharedMemoryFault& f) {
            g_launch->exception = true;
            if (g_launch->fault.empty()) g_launch->fault = f.what;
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
SharedShadow g_shadow;  // guarded by g_launch_mutex

std::string thread_name(unsigned t) {
    const uint3 c = coords(t, detail::g_block_dim);
    std::string s = "thread " + std::to_string(t);
    if (detail::g_block_dim.y > 1 || detail::g_block_dim.z > 1) {
        s += " (" + std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.z) + ")";
    }
    return s;
}

std::string site(const Fiber& f) { return std::string(f.barrier_file) + ":" + std::to_string(f.barrier_line); }

// Runs one block; returns an empty string or the description of a fault.
std::string run_block(unsigned threads, std::mt19937_64* rng) {
    std::vector<unsigned> order(threads);
    std::iota(order.begin(), order.end(), 0u);
    const dim3 block = detail::g_block_dim;
    ++g_shadow.block;
    for (unsigned barrier = 0;; ++barrier) {
        ++g_shadow.interval;
        if (rng != nullptr) std::shuffle(order.begin(), order.end(), *rng);
        unsigned waiting = 0;
        unsigned done = 0;
        const Fiber* first_waiting = nullptr;
        unsigned first_waiting_thread = 0;
        for (unsigned t : order) {
            Fiber& f = *g_fibers[t];
            if (f.state == ThreadState::AtBarrier || barrier == 0) {
                detail::g_thread_idx = coords(t, block);
                g_shadow.thread = t;
                resume(f);
                if (g_launch->exception) {
                    return g_launch->fault.empty() ? "a thread threw a C++ exception" : g_launch->fault;
                }
            }
            if (f.state == ThreadState::AtBarrier) {
                ++waiting;
                if (first_waiting == nullptr) {
                    first_waiting = &f;
                    first_waiting_thread = t;
                } else if (f.barrier_line != first_waiting->barrier_line ||
                           std::strcmp(f.barrier_file, first_waiting->barrier_file) != 0) {
                    return thread_name(first_waiting_thread) + " waits at __syncthreads() " + site(*first_waiting) +
                           " and " + thread_name(t) + " at another one, " + site(f);
                }
            } else {
                ++done;
            }
        }
        if (waiting == 0) return {};
        if (done > 0) {
            return "__syncthreads() number " + std::to_string(barrier + 1) + " (" + site(*first_waiting) +
                   ") reached by " + std::to_string(waiting) + " of " + std::to_string(threads) +
                   " threads; the others had returned";
        }
    }
}

[[noreturn]] void shared_fault(std::string what) { throw SharedMemoryFault{std::move(what)}; }

// Offset of an access of `bytes` bytes at p, after the checks every access passes.
std::size_t shared_offset(const void* p, std::size_t bytes, std::size_t align) {
    const unsigned t = g_shadow.thread;
    if (g_launch == nullptr || !t_in_launch || g_shared == nullptr) {
        shared_fault(thread_name(t) + " accesses dynamic shared memory the launch did not ask for");
    }
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    const auto base = reinterpret_cast<std::uintptr_t>(g_shared);
    if (addr < base || addr - base > g_shadow.size || bytes > g_shadow.size - (addr - base)) {
        shared_fault(thread_name(t) + " accesses " + std::to_string(bytes) + " bytes of shared memory at offset " +
                     std::to_string(static_cast<std::intptr_t>(addr - base)) + ", outside the launch's " +
                     std::to_string(g_shadow.size) + " bytes");
    }
    const std::size_t offset = addr - base;
    if (offset % align != 0) {
        shared_fault(thread_name(t) + " accesses shared memory at offset " + std::to_string(offset) +
                     ", misaligned for its " + std::to_string(align) + "-byte type");
    }
    return offset;
}

}  // namespace

namespace detail {

void shared_read(const void* p, std::size_t bytes, std::size_t align) {
    const std::size_t offset = shared_offset(p, bytes, align);
    const unsigned t = g_shadow.thread;
    const std::uint64_t interval = g_shadow.interval;
    for (std::size_t i = offset; i < offset + bytes; ++i) {
        SharedByte& b = g_shadow.bytes[i];
        if (b.written_block != g_shadow.block) {
            shared_fault(thread_name(t) + " reads shared memory offset " + std::to_string(i) +
                         ", which no thread has written since the block began");
        }
        if (b.write_interval == interval && b.writer != t) {
            shared_fault("shared memory race at offset " + std::to_string(i) + ": " + thread_name(b.writer) +
                         " writes it and " + thread_name(t) + " reads it between the same two barriers");
        }
        if (b.read_interval != interval) {
            b.read_interval = interval;
            b.reader_a = t;
            b.reader_b = kNoThread;
        } else if (b.reader_a != t && b.reader_b == kNoThread) {
            b.reader_b = t;
        }
    }
}

void shared_write(const void* p, std::size_t bytes, std::size_t align) {
    const std::size_t offset = shared_offset(p, bytes, align);
    const unsigned t = g_shadow.thread;
    const std::uint64_t interval = g_shadow.interval;
    for (std::size_t i = offset; i < offset + bytes; ++i) {
        SharedByte& b = g_shadow.bytes[i];
        if (b.write_interval == interval && b.writer != t) {
            shared_fault("shared memory race at offset " + std::to_string(i) + ": " + thread_name(b.writer) +
                         " and " + thread_name(t) + " both write it between the same two barriers");
        }
        if (b.read_interval == interval) {
            const unsigned other = b.reader_a != t ? b.reader_a : b.reader_b;
            if (other != kNoThread) {
                shared_fault("shared memory race at offset " + std::to_string(i) + ": " + thread_name(other) +
                             " reads it and " + thread_name(t) + " writes it between the same two barriers");
            }
        }
        b.written_block = g_shadow.block;
        b.write_interval = interval;
        b.writer = t;
    }
}

}  // namespace detail

void set_shuffled_order(bool on, std::uint64_t seed) {
    std::lock_guard<std::mutex> lock(g_launch_mutex);
    order_settings() = OrderSettings{on, seed};
}

bool shuffled_order() {
    std::lock_guard<std::mutex> lock(g_launch_mutex);
    return order_settings().shuffled;
}

namespace detail {

void run_grid(const char* kernel, dim3 grid, dim3 block, std::size_t shared_bytes, void (*thread_body)(void*),
              void* ctx) {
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
    if (g_shadow.bytes.size() < shared_bytes) g_shadow.bytes.resize(shared_bytes);
    g_shadow.size = shared_bytes;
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
            set_kernel_fault(std::string(kernel) + ", block " + std::to_string(b) + ": " + fault);
            break;
        }
    }
    g_shared = nullptr;
    g_launch = nullptr;
    t_in_launch = false;
}

void sync_threads(const char* file, int line) {
    if (g_launch == nullptr || !t_in_launch) {
        set_kernel_fault("__syncthreads() called outside a kernel");
        return;
    }
    Fiber* self = g_launch->current;
    self->state = ThreadState::AtBarrier;
    self->barrier_file = file;
    self->barrier_line = line;
    yield_to_launcher(self);
}

void* dynamic_shared_memory() { return g_shared; }

}  // namespace detail
}  // namespace strellis::emu
