// Condition strings: parsing and the conjunction mask over typed column arrays.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <nanobind/stl/pair.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <vector>

#include "common.hpp"
#include "ovix/condition.hpp"
#include "ovix/rule.hpp"
#include "domains.hpp"

namespace nb = nanobind;
using namespace ovix::bind;
namespace cond = ovix::condition;

namespace {

// A membership comes with the operator code OP_IN and its items; any other clause with no items.
constexpr int op_in = 6;
using ParsedItem = std::pair<int, std::string>;
using ParsedClause = std::tuple<bool, std::string, int, int, std::string, std::vector<ParsedItem>>;

// Flattens each parsed clause into a tuple of plain values that nanobind can hand to Python.
// Negation stays a separate flag and is not folded into the operator code, so a reader of the
// tuple must apply both.
std::vector<ParsedClause> parse(std::string_view text) {
  std::vector<ParsedClause> out;
  // The non-const reference lets the column, literal and item strings be moved out of the parse
  // result instead of copied.
  for (auto& c : cond::parse(text)) {
    std::vector<ParsedItem> items;
    for (auto& item : c.items) items.emplace_back(static_cast<int>(item.kind), std::move(item.text));
    // c.op is not read for a membership. Its code 6 lies outside what checked_op accepts, so such
    // a clause cannot go to conjunction as a typed operand; its result can go in as a mask.
    out.emplace_back(c.negated, std::move(c.column), c.membership ? op_in : static_cast<int>(c.op),
                     static_cast<int>(c.kind), std::move(c.literal), std::move(items));
  }
  return out;
}

// Operator codes arrive from Python as plain integers, so the range is checked before the cast to
// the enum: 5 passes, while -1 and the membership code 6 throw.
cond::Op checked_op(int op) {
  if (op < 0 || op > 5) throw ovix::invalid_argument("op must be an operator code from 0 to 5");
  return static_cast<cond::Op>(op);
}

// Each operand list carries its right-hand side in the column's own type, so an int64 such as
// 9007199254740993 reaches the comparison without being rounded through a double.
out_array<uint8_t> conjunction(std::size_t n_rows,
                               const std::vector<std::tuple<in_array<double>, int, double, bool>>& floats,
                               const std::vector<std::tuple<in_array<int64_t>, int, int64_t, bool>>& ints,
                               const std::vector<std::tuple<in_array<uint64_t>, int, uint64_t, bool>>& uints,
                               const std::vector<std::tuple<in_array<uint8_t>, bool>>& masks) {
  // These operands hold views of the arrays in the parameters, which keep the memory alive until
  // the call returns.
  std::vector<cond::FloatOperand> f;
  std::vector<cond::IntOperand> i;
  std::vector<cond::UIntOperand> u;
  std::vector<cond::MaskOperand> m;
  // A bad operator code throws here, while the lock is still held and before the mask is
  // allocated.
  for (const auto& [values, op, rhs, negated] : floats) f.push_back({as_span(values), checked_op(op), rhs, negated});
  for (const auto& [values, op, rhs, negated] : ints) i.push_back({as_span(values), checked_op(op), rhs, negated});
  for (const auto& [values, op, rhs, negated] : uints) u.push_back({as_span(values), checked_op(op), rhs, negated});
  for (const auto& [values, negated] : masks) m.push_back({as_span(values), negated});
  std::vector<uint8_t> out(n_rows);
  {
    // The kernel gets only C++ vectors and views, so it needs no interpreter lock. The scope must
    // end before to_numpy, which creates a Python object; if the kernel throws, unwinding takes
    // the lock back.
    nb::gil_scoped_release release;
    cond::conjunction(out, f, i, u, m);
  }
  return to_numpy(std::move(out));
}

// Kind of one cell; a text cell's UTF-8 view goes to `text` (ASCII text is read in place).
cond::CellKind classify(PyObject* cell, std::string_view& text) {
  if (PyUnicode_Check(cell)) {
    // In compact ASCII one character is one byte and the bytes are already UTF-8, so the character
    // count serves as the byte count.
    if (PyUnicode_IS_COMPACT_ASCII(cell)) {
      text = std::string_view(static_cast<const char*>(PyUnicode_DATA(cell)),
                              static_cast<std::size_t>(PyUnicode_GET_LENGTH(cell)));
      return cond::CellKind::text;
    }
    Py_ssize_t size = 0;
    // For other text the byte size must come from this call: "é" has length 1 but size 2. The str
    // object itself keeps the UTF-8 buffer, so the view lasts as long as the cell does.
    const char* data = PyUnicode_AsUTF8AndSize(cell, &size);
    if (data != nullptr) {
      text = std::string_view(data, static_cast<std::size_t>(size));
      return cond::CellKind::text;
    }
    PyErr_Clear();  // text that cannot be UTF-8 (lone surrogates) is compared by the caller
    return cond::CellKind::other;
  }
  // The type check comes first because PyFloat_AS_DOUBLE does none. It admits float subclasses
  // such as numpy.float64, whereas a numpy.float32 NaN is no Python float and ends up as other.
  if (cell == Py_None || (PyFloat_Check(cell) && std::isnan(PyFloat_AS_DOUBLE(cell)))) return cond::CellKind::missing;
  return cond::CellKind::other;
}

// uint8 result per cell, and the positions of the cells that hold neither text nor a missing value.
std::pair<out_array<uint8_t>, out_array<int64_t>> compare_text_objects(nb::handle values, int op,
                                                                       std::string_view literal) {
  // The lock stays held throughout this function, because classify calls the Python C API on the
  // cells.
  const cond::Op checked = checked_op(op);
  std::size_t n = 0;
  PyObject* const* cells = object_cells(values, n);
  // Columns repeat the same objects: each object read is compared once, and a small table of
  // recently seen objects gives repeats their answer without touching the object again.
  std::vector<uint8_t> out(n);
  std::vector<int64_t> others;
  struct Seen {
    PyObject* cell = nullptr;
    uint8_t answer = 0;
    bool other = false;
  };
  // The table lives for one call only, since an object's address may later belong to a different
  // object.
  std::vector<Seen> seen(4096);
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* cell = cells[i];
    // The shift drops low address bits that alignment makes alike, and the mask keeps 12 bits:
    // 0x12340 gives 0x234, slot 564. 0x22340 gives the same slot.
    Seen& slot = seen[(reinterpret_cast<std::uintptr_t>(cell) >> 4) & 4095];
    // The full address is compared, so two objects sharing a slot evict each other and cost a
    // repeated comparison, never a wrong answer.
    if (slot.cell != cell) {
      std::string_view text;
      const cond::CellKind kind = classify(cell, text);
      slot = {cell, cond::compare_text_cell(kind, text, checked, literal), kind == cond::CellKind::other};
    }
    out[i] = slot.answer;
    // Runs for repeats too, so every position of such an object is listed, in increasing order.
    if (slot.other) others.push_back(static_cast<int64_t>(i));
  }
  return {to_numpy(std::move(out)), to_numpy(std::move(others))};
}

// (kind, op, left, right, text, integer, floating) per node, children first.
using RuleNode = std::tuple<int, int, int, int, std::string, int64_t, double>;

// The tuple layout matches what evaluate_rule unpacks, so the two must change together.
std::vector<RuleNode> parse_rule(std::string_view text) {
  std::vector<RuleNode> out;
  for (auto& n : ovix::rule::parse(text))
    out.emplace_back(static_cast<int>(n.kind), n.op, n.left, n.right, std::move(n.text), n.integer, n.floating);
  return out;
}

out_array<uint8_t> evaluate_rule(const std::vector<RuleNode>& rule_nodes, std::size_t n_rows,
                                 const std::vector<std::tuple<int, in_array<int64_t>>>& ints,
                                 const std::vector<std::tuple<int, in_array<double>>>& floats,
                                 const std::vector<std::tuple<int, in_array<uint8_t>>>& masks,
                                 const std::vector<std::tuple<int, in_array<uint64_t>>>& uints,
                                 const std::vector<std::tuple<int, in_array<uint8_t>>>& missing) {
  namespace rule = ovix::rule;
  std::vector<rule::Node> nodes;
  nodes.reserve(rule_nodes.size());
  for (const auto& [kind, op, left, right, text, integer, floating] : rule_nodes) {
    // negate serves as the last node kind; a kind added after it would be refused until this bound
    // moves.
    if (kind < 0 || kind > static_cast<int>(rule::NodeKind::negate)) throw ovix::invalid_argument("unknown node kind");
    nodes.push_back({static_cast<rule::NodeKind>(kind), op, left, right, text, integer, floating});
  }
  // Leaves of four element types share one list, so each carries a type tag beside its borrowed
  // data pointer.
  std::vector<rule::Leaf> leaves;
  for (const auto& [node, values] : ints) leaves.push_back({node, rule::LeafType::int64, values.data(), values.shape(0)});
  for (const auto& [node, values] : floats)
    leaves.push_back({node, rule::LeafType::float64, values.data(), values.shape(0)});
  for (const auto& [node, values] : masks) leaves.push_back({node, rule::LeafType::mask, values.data(), values.shape(0)});
  for (const auto& [node, values] : uints)
    leaves.push_back({node, rule::LeafType::uint64, values.data(), values.shape(0)});
  // Must follow the four loops above, because a missing mask is attached to a leaf that already
  // exists.
  for (const auto& [node, rows] : missing) {
    const auto leaf = std::find_if(leaves.begin(), leaves.end(), [node](const rule::Leaf& l) { return l.node == node; });
    if (leaf == leaves.end()) throw ovix::invalid_argument("missing values given for a node without values");
    // The leaf keeps only a pointer to the missing mask and no length for it, so the length has to
    // be checked here.
    if (rows.shape(0) != n_rows) throw ovix::invalid_argument("every column must have one value per row");
    leaf->missing = rows.data();
  }
  std::vector<uint8_t> out(n_rows);
  {
    nb::gil_scoped_release release;
    rule::evaluate(nodes, leaves, out);
  }
  return to_numpy(std::move(out));
}

}  // namespace

void init_condition(nb::module_& sub) {
  sub.doc() = "Condition strings: parser and row-mask evaluator";
  // Exported so that Python can compare the codes in parse's tuples by name; they follow the C++
  // enum if its values change.
  sub.attr("KIND_INT") = static_cast<int>(cond::ValueKind::integer);
  sub.attr("KIND_FLOAT") = static_cast<int>(cond::ValueKind::floating);
  sub.attr("KIND_BOOL") = static_cast<int>(cond::ValueKind::boolean);
  sub.attr("KIND_TEXT") = static_cast<int>(cond::ValueKind::text);
  sub.attr("OP_IN") = op_in;
  sub.def("parse", &parse, nb::arg("condition"),
          "Clauses (negated, column, op code, value kind, literal, [(kind, literal)] of a membership) of a "
          "condition; ValueError outside the grammar.");
  sub.def("conjunction", &conjunction, nb::arg("n_rows"), nb::arg("floats"), nb::arg("ints"), nb::arg("uints"),
          nb::arg("masks"),
          "uint8 mask of the rows that satisfy every operand.");
  sub.def("parse_rule", &parse_rule, nb::arg("rule"),
          "Nodes (kind, op, left, right, text, integer, floating) of a row rule, children first; ValueError "
          "quoting the rule outside the grammar.");
  sub.def("evaluate_rule", &evaluate_rule, nb::arg("nodes"), nb::arg("n_rows"), nb::arg("ints"), nb::arg("floats"),
          nb::arg("masks"), nb::arg("uints"), nb::arg("missing"),
          "uint8 mask of the rows on which the rule holds, given (node, values) for its columns and for the "
          "comparisons the caller evaluated itself, and (node, 1 per missing row) for columns that miss values.");
  sub.def("compare_text_objects", &compare_text_objects, nb::arg("values"), nb::arg("op"), nb::arg("literal"),
          "(result, others): the comparison of every text cell of an object array with the literal, and the "
          "cells that hold neither text nor a missing value, which the caller compares itself.");
}
