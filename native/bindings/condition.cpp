// Condition strings: parsing and the conjunction mask over typed column arrays.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <tuple>
#include <vector>

#include "common.hpp"
#include "ovix/condition.hpp"
#include "registry.hpp"

namespace nb = nanobind;
using namespace ovix::bind;
namespace cond = ovix::condition;

namespace {

using ParsedClause = std::tuple<bool, std::string, int, int, std::string>;

std::vector<ParsedClause> parse(std::string_view text) {
  std::vector<ParsedClause> out;
  for (auto& c : cond::parse(text))
    out.emplace_back(c.negated, std::move(c.column), static_cast<int>(c.op), static_cast<int>(c.kind),
                     std::move(c.literal));
  return out;
}

cond::Op checked_op(int op) {
  if (op < 0 || op > 5) throw ovix::invalid_argument("op must be an operator code from 0 to 5");
  return static_cast<cond::Op>(op);
}

out_array<uint8_t> conjunction(std::size_t n_rows,
                               const std::vector<std::tuple<in_array<double>, int, double, bool>>& floats,
                               const std::vector<std::tuple<in_array<int64_t>, int, int64_t, bool>>& ints,
                               const std::vector<std::tuple<in_array<uint8_t>, bool>>& masks) {
  std::vector<cond::FloatOperand> f;
  std::vector<cond::IntOperand> i;
  std::vector<cond::MaskOperand> m;
  for (const auto& [values, op, rhs, negated] : floats) f.push_back({as_span(values), checked_op(op), rhs, negated});
  for (const auto& [values, op, rhs, negated] : ints) i.push_back({as_span(values), checked_op(op), rhs, negated});
  for (const auto& [values, negated] : masks) m.push_back({as_span(values), negated});
  std::vector<uint8_t> out(n_rows);
  {
    nb::gil_scoped_release release;
    cond::conjunction(out, f, i, m);
  }
  return to_numpy(std::move(out));
}

void init_condition(nb::module_& sub) {
  sub.doc() = "Condition strings: parser and row-mask evaluator";
  sub.attr("KIND_INT") = static_cast<int>(cond::ValueKind::integer);
  sub.attr("KIND_FLOAT") = static_cast<int>(cond::ValueKind::floating);
  sub.attr("KIND_BOOL") = static_cast<int>(cond::ValueKind::boolean);
  sub.attr("KIND_TEXT") = static_cast<int>(cond::ValueKind::text);
  sub.def("parse", &parse, nb::arg("condition"),
          "Clauses (negated, column, op code, value kind, literal) of a condition; ValueError outside the grammar.");
  sub.def("conjunction", &conjunction, nb::arg("n_rows"), nb::arg("floats"), nb::arg("ints"), nb::arg("masks"),
          "uint8 mask of the rows that satisfy every operand.");
}

}  // namespace

OVIX_DOMAIN(condition, init_condition);
