// Helpers of the device tests: a fixture that skips without a device, and
// round trips between host vectors and device buffers.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "cuda/device.cuh"
#include "cuda/device_buffer.hpp"

namespace strellis::test {

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cuda_device_available()) GTEST_SKIP() << "no CUDA device";
        (void)cudaGetLastError();
    }
};

template <typename T>
DeviceBuffer<T> to_device(const std::vector<T>& v) {
    return DeviceBuffer<T>::from_host(v.data(), v.size());
}

}  // namespace strellis::test
