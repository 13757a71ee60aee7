#pragma once
// Helpers shared by the binding files: array aliases, kernels run without the lock, results to numpy.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <span>
#include <vector>

#include "ovix/core.hpp"
#include "ovix/strided.hpp"

namespace ovix::bind {
namespace nb = nanobind;

template <typename T>
using in_array = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Any one-dimensional array of T, strided or not (a column of a row-major 2-d array).
template <typename T>
using in_strided = nb::ndarray<const T, nb::ndim<1>, nb::device::cpu>;

template <typename T>
using out_array = nb::ndarray<nb::numpy, T, nb::ndim<1>>;

template <typename T>
std::span<const T> as_span(const in_array<T>& a) {
  return {a.data(), a.shape(0)};
}

template <typename T>
ovix::strided_span<const T> as_strided(const in_strided<T>& a) {
  return {a.data(), a.shape(0), static_cast<std::ptrdiff_t>(a.stride(0))};
}

// Runs a kernel with the interpreter's lock released; the arrays it reads were taken as spans before.
template <typename F>
auto without_gil(F&& kernel) {
  nb::gil_scoped_release release;
  return kernel();
}

// Hands a vector's buffer to numpy without copying; the capsule frees it with the array.
template <typename T>
out_array<T> to_numpy(std::vector<T>&& values) {
  auto* owned = new std::vector<T>(std::move(values));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  return out_array<T>(owned->data(), {owned->size()}, owner);
}

}  // namespace ovix::bind
