#pragma once
// Condition strings: clauses "[not ]`column` <op> <value>" joined by " and ", and the row mask of
// their conjunction over typed column spans. The grammar also reads what segment names write: a
// range "<number> <op> `column` [<op> <value>]" (one clause, or two of the same column) and a
// membership "[not ]`column` in [<value>, ...]"; "all" alone, the rule of every row, has no clause.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovix/core.hpp"

namespace ovix::condition {

enum class Op : int { eq = 0, ne = 1, lt = 2, le = 3, gt = 4, ge = 5 };
enum class ValueKind : int { integer = 0, floating = 1, boolean = 2, text = 3 };

struct Literal {
  ValueKind kind = ValueKind::integer;
  std::string text;  // unquoted and unescaped for text; the number or True/False as written otherwise
};

struct Clause {
  bool negated = false;
  std::string column;
  Op op = Op::eq;
  ValueKind kind = ValueKind::integer;
  std::string literal;  // as Literal::text
  // A membership: the column equals one of the items (op, kind and literal are then not used).
  bool membership = false;
  std::vector<Literal> items;
};

// Throws ovix::invalid_argument, naming the condition and the position, for anything outside the grammar.
std::vector<Clause> parse(std::string_view condition);

struct FloatOperand {
  std::span<const double> values;
  Op op;
  double rhs;
  bool negated;
};

struct IntOperand {
  std::span<const int64_t> values;
  Op op;
  int64_t rhs;
  bool negated;
};

struct UIntOperand {
  std::span<const uint64_t> values;
  Op op;
  uint64_t rhs;
  bool negated;
};

struct MaskOperand {
  std::span<const uint8_t> values;  // 0 or 1 per row
  bool negated;
};

// out[i] = 1 when row i satisfies every operand (each possibly negated). Every span must have out's length.
void conjunction(std::span<uint8_t> out, std::span<const FloatOperand> floats, std::span<const IntOperand> ints,
                 std::span<const UIntOperand> uints, std::span<const MaskOperand> masks);

// Kinds of the cells of a text column.
enum class CellKind : uint8_t { text = 0, missing = 1, other = 2 };

// One cell against the literal: text compared by code point (UTF-8 byte order); a missing cell
// satisfies only "!="; a cell of another kind gets 0 and is left to the caller.
uint8_t compare_text_cell(CellKind kind, std::string_view text, Op op, std::string_view literal);

}  // namespace ovix::condition
