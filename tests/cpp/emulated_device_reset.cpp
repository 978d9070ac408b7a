// On the emulated device a fault is sticky for the whole process, as on a
// GPU; so that one test's fault (or a fault injection it left armed) never
// fails the tests after it, the device is reset after every test.
#include <gtest/gtest.h>

#ifdef STRELLIS_EMULATED_DEVICE

#include <cstdio>

#include "cuda/runtime.hpp"

namespace {

class ResetEmulatedDevice : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (strellis::emu::device_fault() != cudaSuccess) {
            std::fprintf(stderr, "note: %s.%s left the emulated device faulted; reset\n", info.test_suite_name(),
                         info.name());
        }
        strellis::emu::clear_device_fault();
        strellis::emu::set_device_alloc_countdown(0);
    }
};

const bool kRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ResetEmulatedDevice);
    return true;
}();

}  // namespace

#endif
