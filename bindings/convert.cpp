#include "convert.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace strellis::bind {

namespace {

constexpr auto kNpyAligned = py::detail::npy_api::NPY_ARRAY_ALIGNED_;

std::string float_text(double x) { return py::str(py::float_(x)); }

[[noreturn]] void refuse_at(const char* name, const std::string& value, const std::string& where, const char* why) {
    throw py::value_error(std::string(name) + ": " + value + " at " + where + " " + why);
}

[[noreturn]] void refuse(const char* name, const std::string& value, size_t i, const char* why) {
    refuse_at(name, value, "index " + std::to_string(i), why);
}

// Feature positions are named by row and column when the array is 2-D.
[[noreturn]] void refuse_feature(const std::string& value, size_t i, size_t width, const char* why) {
    if (width == 0) refuse("features", value, i, why);
    refuse_at("features", value, "row " + std::to_string(i / width) + ", column " + std::to_string(i % width), why);
}

bool is_number_object(const py::handle& item) {
    return PyLong_Check(item.ptr()) || PyFloat_Check(item.ptr());
}

// Python ints and floats held in an object array are accepted; other objects are not numbers.
bool object_array_holds_numbers(const py::array& a) {
    const py::list items = py::reinterpret_steal<py::list>(a.attr("ravel")().attr("tolist")().release());
    for (const py::handle item : items) {
        if (!is_number_object(item)) return false;
    }
    return true;
}

template <typename T>
bool borrowable(const py::array& a) {
    return py::isinstance<py::array_t<T, py::array::c_style>>(a) && (a.flags() & kNpyAligned) != 0;
}

template <typename T>
py::array_t<T, py::array::c_style | py::array::forcecast> widened(const py::array& a) {
    auto w = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!w) throw std::bad_alloc();  // widening a numeric array fails only for want of memory
    return w;
}

// Visits every value of a numeric 1-D or N-D array in C order as an int64,
// a uint64 or a double, widening the array once; object arrays go element by
// element, and an int beyond 64 bits is reported through on_huge.
template <typename Visit>
void visit_values(const py::array& a, Visit&& visit) {
    const char kind = a.dtype().kind();
    if (kind == 'b' || kind == 'i') {
        const auto w = widened<int64_t>(a);
        const int64_t* p = w.data();
        for (size_t i = 0, n = static_cast<size_t>(w.size()); i < n; ++i) visit.on_int(i, p[i]);
    } else if (kind == 'u') {
        const auto w = widened<uint64_t>(a);
        const uint64_t* p = w.data();
        for (size_t i = 0, n = static_cast<size_t>(w.size()); i < n; ++i) visit.on_uint(i, p[i]);
    } else if (kind == 'f') {
        const auto w = widened<double>(a);
        const double* p = w.data();
        for (size_t i = 0, n = static_cast<size_t>(w.size()); i < n; ++i) visit.on_float(i, p[i]);
    } else {  // 'O', already known to hold only Python ints and floats
        const py::list items = py::reinterpret_steal<py::list>(a.attr("ravel")().attr("tolist")().release());
        size_t i = 0;
        for (const py::handle item : items) {
            if (PyFloat_Check(item.ptr())) {
                visit.on_float(i, PyFloat_AsDouble(item.ptr()));
            } else {
                int overflow = 0;
                const long long v = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
                if (overflow != 0) {
                    visit.on_huge(i, item);
                } else {
                    visit.on_int(i, static_cast<int64_t>(v));
                }
            }
            ++i;
        }
    }
}

struct IdVisitor {
    const char* name;
    int32_t* out;
    void on_int(size_t i, int64_t v) const {
        if (v < INT32_MIN || v > INT32_MAX) refuse(name, std::to_string(v), i, "does not fit in int32");
        out[i] = static_cast<int32_t>(v);
    }
    void on_uint(size_t i, uint64_t v) const {
        if (v > static_cast<uint64_t>(INT32_MAX)) refuse(name, std::to_string(v), i, "does not fit in int32");
        out[i] = static_cast<int32_t>(v);
    }
    void on_float(size_t i, double v) const {
        // One range test (NaN fails it) and a round trip for fractions; the
        // reasons are sorted out only on the way to the error.
        if (v >= -2147483648.0 && v <= 2147483647.0) {
            const auto x = static_cast<int32_t>(v);
            if (static_cast<double>(x) == v) {
                out[i] = x;
                return;
            }
        }
        if (!std::isfinite(v) || std::trunc(v) != v) refuse(name, float_text(v), i, "is not an integer");
        refuse(name, float_text(v), i, "does not fit in int32");
    }
    void on_huge(size_t i, py::handle item) const { refuse(name, py::str(item), i, "does not fit in int32"); }
};

struct TimestampVisitor {
    const char* name;
    int64_t* out;
    void on_int(size_t i, int64_t v) const { out[i] = v; }
    void on_uint(size_t i, uint64_t v) const {
        if (v > static_cast<uint64_t>(INT64_MAX)) refuse(name, std::to_string(v), i, "does not fit in int64");
        out[i] = static_cast<int64_t>(v);
    }
    void on_float(size_t i, double v) const {
        // [-2^63, 2^63): every double in it truncates to an int64; NaN is outside.
        if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
            out[i] = static_cast<int64_t>(v);
            return;
        }
        refuse(name, float_text(v), i, std::isfinite(v) ? "does not fit in int64" : "is not finite");
    }
    void on_huge(size_t i, py::handle item) const { refuse(name, py::str(item), i, "does not fit in int64"); }
};

struct FeatureVisitor {
    size_t width;  // row width of a 2-D array, 0 for 1-D
    float* out;
    void on_int(size_t i, int64_t v) const { out[i] = static_cast<float>(v); }
    void on_uint(size_t i, uint64_t v) const { out[i] = static_cast<float>(v); }
    void on_float(size_t i, double v) const {
        if (v >= -static_cast<double>(FLT_MAX) && v <= static_cast<double>(FLT_MAX)) {  // NaN is outside
            out[i] = static_cast<float>(v);
            return;
        }
        refuse_feature(float_text(v), i, width, std::isfinite(v) ? "does not fit in float32" : "is not finite");
    }
    // An int beyond 64 bits may still be a float32 value.
    void on_huge(size_t i, py::handle item) const {
        const double v = PyLong_AsDouble(item.ptr());  // OverflowError beyond double
        if (PyErr_Occurred() == nullptr && v >= -static_cast<double>(FLT_MAX) && v <= static_cast<double>(FLT_MAX)) {
            out[i] = static_cast<float>(v);
            return;
        }
        PyErr_Clear();
        refuse_feature(py::str(item), i, width, "does not fit in float32");
    }
};

template <typename T>
Column<T> borrow(const py::array& a) {
    Column<T> c;
    c.keep = a;
    c.data = static_cast<const T*>(a.data());
    c.size = static_cast<size_t>(a.size());
    return c;
}

template <typename T, typename Visitor>
Column<T> convert(const py::array& a, Visitor visitor) {
    Column<T> c;
    c.size = static_cast<size_t>(a.size());
    c.owned.reset(new T[c.size]);  // left uninitialised: every slot is written
    visitor.out = c.owned.get();
    visit_values(a, visitor);
    c.data = c.owned.get();
    return c;
}

bool numeric_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'; }

}  // namespace

py::array numeric_array(const py::handle& obj, const char* name, bool times) {
    const py::array a = py::module_::import("numpy").attr("asarray")(obj);
    const char kind = a.dtype().kind();
    if (numeric_kind(kind) || (times && (kind == 'M' || kind == 'm')) ||
        (kind == 'O' && object_array_holds_numbers(a))) {
        return a;
    }
    throw py::type_error(std::string(name) + " must hold numbers, got an array of dtype " +
                         std::string(py::str(a.dtype())));
}

Column<int32_t> to_node_ids(const py::array& a, const char* name) {
    if (borrowable<int32_t>(a)) return borrow<int32_t>(a);
    return convert<int32_t>(a, IdVisitor{name, nullptr});
}

Column<int64_t> to_timestamps(const py::array& a, const char* name) {
    const char kind = a.dtype().kind();
    if (kind == 'M' || kind == 'm') {
        // The count of the array's unit, as NumPy's cast gives it; NaT has no count.
        const py::array counts = a.attr("astype")(a.dtype().attr("newbyteorder")("=")).attr("view")("int64");
        Column<int64_t> c = to_timestamps(counts, name);
        for (size_t i = 0; i < c.size; ++i) {
            if (c.data[i] == INT64_MIN) refuse(name, "NaT", i, "is not a time");
        }
        return c;
    }
    if (borrowable<int64_t>(a)) return borrow<int64_t>(a);
    return convert<int64_t>(a, TimestampVisitor{name, nullptr});
}

py::array feature_array(const py::handle& obj) {
    const py::array a = py::module_::import("numpy").attr("asarray")(obj);
    const char kind = a.dtype().kind();
    if (numeric_kind(kind) || (kind == 'O' && object_array_holds_numbers(a))) return a;
    throw py::value_error("features: could not convert an array of dtype " + std::string(py::str(a.dtype())) +
                          " to float32");
}

Column<float> to_features(const py::array& a) {
    const size_t width = a.ndim() == 2 ? static_cast<size_t>(a.shape(1)) : 0;
    if (borrowable<float>(a)) {
        Column<float> c = borrow<float>(a);
        for (size_t i = 0; i < c.size; ++i) {
            if (!std::isfinite(c.data[i])) refuse_feature(float_text(c.data[i]), i, width, "is not finite");
        }
        return c;
    }
    return convert<float>(a, FeatureVisitor{width, nullptr});
}

}  // namespace strellis::bind
