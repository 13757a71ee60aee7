#pragma once
// Row rules: column names, literals, comparisons, + - * /, and/or/not and parentheses, parsed into
// a node list and evaluated over typed column spans as a row mask. Anything else (calls,
// attributes, subscripts, @ names, dunder names, other operators) is refused.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovix/core.hpp"

namespace ovix::rule {

enum class NodeKind : int {
  column = 0,
  integer = 1,
  floating = 2,
  boolean = 3,
  text = 4,
  compare = 5,   // op: condition::Op order (== != < <= > >=)
  arith = 6,     // op: Arith
  logic_and = 7,
  logic_or = 8,
  logic_not = 9,  // left only
  negate = 10,    // left only; unary minus
};

enum class Arith : int { add = 0, sub = 1, mul = 2, div = 3 };

struct Node {
  NodeKind kind = NodeKind::column;
  int op = 0;
  int left = -1;
  int right = -1;
  std::string text;  // column name or text literal
  int64_t integer = 0;  // integer literal, or 0/1 for a boolean literal
  double floating = 0.0;
};

// Children come before their parents; the last node is the root. A node may be shared by two
// parents (the middle operand of a chained comparison). An integer literal beyond the signed
// 64-bit range keeps its digits in `text` (0 in `integer`). Throws ovix::invalid_argument quoting
// the rule and the position for anything outside the grammar, a rule longer than 1 MiB, one of
// more than 10000 nodes, or an integer literal beyond 128 bits.
std::vector<Node> parse(std::string_view rule);

// Unsigned 64-bit columns compare exactly with signed integers.
enum class LeafType : int { int64 = 0, float64 = 1, mask = 2, uint64 = 3 };

// Values of one node for every row: a column's values, or the finished mask of a comparison the
// caller evaluated itself (text comparisons). A leaf node's children are not evaluated.
struct Leaf {
  int node = 0;
  LeafType type = LeafType::int64;
  const void* data = nullptr;
  std::size_t size = 0;
  // 1 on the rows whose value is missing (nullable integer or truth-value columns), or null when
  // none is. What `data` holds on such a row is ignored, except that a missing truth value reads
  // as false where the column stands as a condition of its own; float columns hold NaN instead.
  const uint8_t* missing = nullptr;
};

// out[i] = 1 where the rule holds on row i; the nodes' children are checked before anything is read.
// Integer arithmetic on columns is signed 64-bit, wrapping around, whatever the columns' width;
// division, and arithmetic with a float, is done in doubles. Arithmetic on integer constants alone
// is exact, and an integer constant compares with any number by its exact value; an integer column
// or result compares with a float as the nearest double. A missing value makes a comparison false,
// and "!=" true. Throws ovix::invalid_argument for a rule whose parts do not fit together
// (arithmetic on conditions, and/or on numbers, a column without a leaf), whose integer constants
// outgrow 128 bits, or whose integer arithmetic meets an integer (constant or unsigned column
// value) beyond the signed 64-bit range.
void evaluate(std::span<const Node> nodes, std::span<const Leaf> leaves, std::span<uint8_t> out);

}  // namespace ovix::rule
