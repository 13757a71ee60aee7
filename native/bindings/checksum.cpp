// Dataset checksums: MD5 digests of row texts summed modulo 2^128.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>

#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"
#include "ovix/checksum.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace {

// The texts stay owned by the list, which the caller keeps alive for the whole call.
std::pair<uint64_t, uint64_t> md5_sum(nb::list texts) {
  std::vector<std::string_view> views;
  views.reserve(nb::len(texts));
  for (nb::handle item : texts) {
    if (!PyUnicode_Check(item.ptr())) throw nb::type_error("texts must hold only str values");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
    if (data == nullptr) throw nb::python_error();
    views.emplace_back(data, static_cast<std::size_t>(size));
  }
  ovix::checksum::U128 total;
  {
    nb::gil_scoped_release release;
    total = ovix::checksum::md5_sum(views);
  }
  return {total.high, total.low};
}

void init_checksum(nb::module_& sub) {
  sub.doc() = "Row-text MD5 checksums";
  sub.def("md5_sum", &md5_sum, nb::arg("texts"),
          "(high, low) 64-bit halves of the sum of the UTF-8 MD5 digests of the texts, modulo 2**128.");
}

}  // namespace

OVIX_DOMAIN(checksum, init_checksum);
