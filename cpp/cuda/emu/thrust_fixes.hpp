// Included ahead of every .cu file of the emulated build.
//
// Thrust's sequential radix sort encodes int keys through `long`, so negative
// int32 keys sort after the positive ones (CUB on the GPU sorts them right).
// Sorting int keys with Thrust's merge sort instead keeps the CPP backend
// faithful to the device.
#pragma once

#include <thrust/functional.h>
#include <thrust/system/detail/sequential/sort.h>

#include <cuda/std/type_traits>

THRUST_NAMESPACE_BEGIN
namespace system::detail::sequential::sort_detail {
template <>
struct use_primitive_sort<int, thrust::less<int>> : ::cuda::std::false_type {};
template <>
struct use_primitive_sort<int, thrust::greater<int>> : ::cuda::std::false_type {};
}  // namespace system::detail::sequential::sort_detail
THRUST_NAMESPACE_END
