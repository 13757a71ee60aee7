#pragma once
// Helpers shared by the binding files: array aliases, kernels run without the lock, results to numpy.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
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
template <typename T, typename Allocator>
out_array<T> to_numpy(std::vector<T, Allocator>&& values) {
  using owned_vector = std::vector<T, Allocator>;
  auto* owned = new owned_vector(std::move(values));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<owned_vector*>(p); });
  return out_array<T>(owned->data(), {owned->size()}, owner);
}

// How a kernel's parameter arrives from Python: a span as a contiguous 1-d array, a strided span as
// any 1-d array (read in place), every other parameter as it is.
template <typename P>
struct from_python {
  using type = P;
  static P read(P value) { return value; }
};

template <typename T>
struct from_python<std::span<const T>> {
  using type = const in_array<T>&;
  static std::span<const T> read(const in_array<T>& a) { return as_span(a); }
};

template <typename T>
struct from_python<ovix::strided_span<const T>> {
  using type = const in_strided<T>&;
  static ovix::strided_span<const T> read(const in_strided<T>& a) { return as_strided(a); }
};

template <typename R>
struct is_vector : std::false_type {};

template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

// A kernel bound as it is declared: `released<kernel>::call` takes its arrays from Python, reads
// them as spans while the lock is held, runs the kernel without it and hands a vector result to
// numpy; a binding then states only the name, the argument names and the text.
template <auto Kernel>
struct released;

template <typename R, typename... P, R (*Kernel)(P...)>
struct released<Kernel> {
  static auto call(typename from_python<P>::type... args) {
    std::tuple<P...> read{from_python<P>::read(args)...};
    auto result = without_gil([&] { return std::apply(Kernel, read); });
    if constexpr (is_vector<R>::value) {
      return to_numpy(std::move(result));
    } else {
      return result;
    }
  }
};

// Reads a one-dimensional, contiguous numpy array of objects in place. The caller holds the array
// (and so its objects) for the whole call, and the GIL stays held while cells are read.
inline PyObject* const* object_cells(nb::handle array, std::size_t& n) {
  nb::dict interface = nb::borrow<nb::dict>(array.attr("__array_interface__"));
  if (nb::cast<std::string>(interface["typestr"]) != "|O")
    throw nb::type_error("values must be a numpy array of objects");
  if (!interface["strides"].is_none()) throw nb::type_error("values must be contiguous");
  nb::tuple shape = nb::borrow<nb::tuple>(interface["shape"]);
  if (nb::len(shape) != 1) throw nb::type_error("values must be one-dimensional");
  n = nb::cast<std::size_t>(shape[0]);
  nb::tuple data = nb::borrow<nb::tuple>(interface["data"]);
  return reinterpret_cast<PyObject* const*>(nb::cast<std::uintptr_t>(data[0]));
}

}  // namespace ovix::bind
