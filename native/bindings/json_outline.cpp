// The outline of a JSON text held in any bytes-like object, read without the interpreter's lock.
#include <nanobind/nanobind.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <vector>

#include "domains.hpp"
#include "ovix/json_outline.hpp"

namespace nb = nanobind;

namespace {

using MemberSpans = std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>>;

// The buffer stays exported for the whole call: a bytearray cannot be resized meanwhile.
class HeldBuffer {
 public:
  // PyBUF_SIMPLE asks for one contiguous run of bytes, which text() relies on. When the export
  // fails the constructor throws, so the destructor does not run and there is no view to release.
  explicit HeldBuffer(nb::handle data) {
    if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
  }
  // Needs the interpreter's lock. In outline() the object is declared before the unlocked block,
  // so it is destroyed after the lock is back.
  ~HeldBuffer() { PyBuffer_Release(&view_); }
  // A copy would release the same export twice.
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  // The view points into the exporter's memory and is valid only as long as this object lives.
  std::string_view text() const { return {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)}; }

 private:
  Py_buffer view_{};
};

std::tuple<bool, MemberSpans, std::size_t> outline(nb::handle data, std::size_t begin, std::size_t end) {
  HeldBuffer held(data);
  const std::string_view text = held.text();
  // Testing begin > end as well keeps end - begin from wrapping below zero: begin 5, end 3 is
  // refused here. An empty span, begin == end, goes on to the parser.
  if (begin > end || end > text.size()) throw std::invalid_argument("the span lies outside the data");
  ovix::json_outline::Outline found;
  {
    nb::gil_scoped_release release;
    found = ovix::json_outline::outline(text.substr(begin, end - begin));
  }
  // Thrown after the unlocked block has closed, so the lock is held when the error becomes a
  // ValueError.
  if (!found.valid) throw std::invalid_argument(found.error);
  MemberSpans members;
  members.reserve(found.members.size());
  // The parser counts from the start of the span, the caller from the start of data. With begin
  // 10, a key found at 1 to 4 is reported as 11 to 14.
  for (const auto& m : found.members)
    members.emplace_back(begin + m.key_begin, begin + m.key_end, begin + m.value_begin, begin + m.value_end);
  return {found.is_object, std::move(members), found.values};
}

}  // namespace

void init_json_outline(nb::module_& sub) {
  sub.doc() = "The outline of a JSON text";
  sub.def("outline", &outline, nb::arg("data"), nb::arg("begin"), nb::arg("end"),
          "(is_object, members, values) of the JSON text data[begin:end] (any bytes-like object), read as Python's json "
          "module reads UTF-8 text: members are (key_begin, key_end, value_begin, value_end) offsets into data of "
          "the top object's own members, the key's quotes included; values counts every value in the text. ValueError, saying where, for a text that is "
          "not JSON.");
}
