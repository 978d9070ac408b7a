// The exceptions a failed device call raises, one type per cause. Every build
// declares them (also one without a device), so callers and the Python module
// name the same types whatever the backend.
#pragma once

#include <stdexcept>
#include <string>

namespace strellis {

/// A CUDA runtime call failed for a cause other than the two below (no device,
/// an invalid argument, ...). what() is "CUDA error at FILE:LINE in CALL:
/// DESCRIPTION"; status() is the runtime's status value.
class DeviceError : public std::runtime_error {
public:
    DeviceError(const std::string& what, int status) : std::runtime_error(what), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

/// The device had no memory left for an allocation (the engine's own arrays or
/// Thrust's temporary storage). The object that made the call is unchanged.
class DeviceMemoryError : public DeviceError {
public:
    using DeviceError::DeviceError;
};

/// The device faulted (an illegal address, a failed kernel, an uncorrectable
/// memory error, ...). Such faults are sticky: the CUDA context stays unusable
/// and the device data of the object that saw it is lost.
class DeviceFaultError : public DeviceError {
public:
    using DeviceError::DeviceError;
};

}  // namespace strellis
