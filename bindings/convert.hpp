// Strict conversion of Python arguments to the engine's column types: values
// that fit are converted exactly, anything else is refused with the value and
// its position, so nothing is stored other than what the caller passed.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace strellis::bind {

namespace py = pybind11;

/// A 1-D run of values, either borrowed from a NumPy array (no copy) or owned.
template <typename T>
struct Column {
    py::object keep;  // the borrowed array, kept alive
    std::unique_ptr<T[]> owned;
    const T* data = nullptr;
    size_t size = 0;
};

/// numpy.asarray(obj), after refusing dtypes that hold no numbers (strings,
/// objects other than Python ints and floats, complex, ...) with TypeError.
/// With `times`, datetime64 and timedelta64 arrays are numbers too.
py::array numeric_array(const py::handle& obj, const char* name, bool times = false);

/// Node ids: integers of any width, or integral floats, that fit in int32.
Column<int32_t> to_node_ids(const py::array& a, const char* name);
/// Timestamps: integers, or finite floats (truncated toward zero), within int64;
/// datetime64 and timedelta64 give their count of units, NaT is refused.
Column<int64_t> to_timestamps(const py::array& a, const char* name);

/// numpy.asarray(features); anything that is not numbers raises ValueError.
py::array feature_array(const py::handle& obj);
/// Feature values in C order, each finite and within float32.
Column<float> to_features(const py::array& a);

}  // namespace strellis::bind
