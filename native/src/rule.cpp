#include "ovix/rule.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "ovix/quoted.hpp"
#include "ovix/parallel.hpp"

namespace ovix::rule {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// Words of the host language that are no names here: a rule using one is refused, never guessed at.
constexpr std::array<std::string_view, 30> reserved_words = {
    "None",  "as",     "assert", "async",    "await",  "break", "class", "continue", "def",   "del",
    "elif",  "else",   "except", "finally",  "for",    "from",  "global", "if",      "import", "in",
    "is",    "lambda", "nonlocal", "pass",   "raise",  "return", "try",  "while",    "with",  "yield"};

enum Cmp : int { eq = 0, ne = 1, lt = 2, le = 3, gt = 4, ge = 5 };

// Parentheses, "not"s and signs may nest this deep: the parser recurses once per level, and a
// deeper rule would end the process on a stack overflow instead of being refused.
constexpr int max_depth = 1000;

// The digits of the least 64-bit integer, which only a minus sign before them keeps in range.
constexpr std::string_view least_integer_digits = "9223372036854775808";

// What one rule may hold: its evaluation keeps a block of values per node, and rules come from
// files and suites that anyone can write.
constexpr std::size_t max_rule_bytes = std::size_t{1} << 20;
constexpr std::size_t max_nodes = max_expression_nodes;

// Integer constants are computed exactly, as the host language does, before any row is read.
__extension__ typedef __int128 wide_int;

constexpr wide_int widest_int = static_cast<wide_int>((static_cast<unsigned __int128>(1) << 127) - 1);

// The value of a string of decimal digits; false when it is empty, holds anything else or
// lies beyond the signed 128-bit range.
bool wide_digits(std::string_view digits, wide_int& value) {
  if (digits.empty()) return false;
  value = 0;
  for (const char c : digits) {
    if (!is_digit(c) || value > (widest_int - (c - '0')) / 10) return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::vector<Node> run() {
    if (text_.size() > max_rule_bytes)
      fail("longer than " + std::to_string(max_rule_bytes) + " bytes");
    skip_blanks();
    if (pos_ >= text_.size()) fail("empty rule");
    or_expr();
    skip_blanks();
    if (pos_ < text_.size()) unexpected();
    return std::move(nodes_);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Node> nodes_;
  int depth_ = 0;

  [[noreturn]] void fail(std::string_view reason) const {
    throw invalid_argument("Invalid rule " + shown_quoted(text_) + ": " + without_nul(reason) + " at position " +
                           std::to_string(pos_));
  }

  // Held by each level that recurses into the grammar again.
  class Nesting {
   public:
    explicit Nesting(Parser& parser) : parser_(parser) {
      if (++parser_.depth_ > max_depth)
        parser_.fail("nested too deeply (more than " + std::to_string(max_depth) + " levels)");
    }
    ~Nesting() { --parser_.depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    Parser& parser_;
  };

  [[noreturn]] void unexpected() const {
    const char c = text_[pos_];
    switch (c) {
      case '@': fail("local variables (@) are not allowed");
      case '(': fail("calls are not allowed");
      case '.': fail("attributes are not allowed");
      case '[': fail("subscripts are not allowed");
      case '&': case '|': case '~': fail("use and, or, not instead of &, |, ~");
      default: break;
    }
    if (is_name_start(c)) {
      std::size_t end = pos_;
      while (end < text_.size() && is_name_char(text_[end])) ++end;
      fail("'" + std::string(text_.substr(pos_, end - pos_)) + "' is not allowed here");
    }
    if (text_.substr(pos_, 2) == "**" || text_.substr(pos_, 2) == "//" || c == '%')
      fail("only the operators + - * / are allowed");
    fail(std::string("unexpected '") + c + "'");
  }

  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }

  bool at(std::string_view symbol) {
    skip_blanks();
    return text_.substr(pos_, symbol.size()) == symbol;
  }

  // A keyword is a whole word: "and" does not start "android".
  bool at_word(std::string_view word) {
    skip_blanks();
    if (text_.substr(pos_, word.size()) != word) return false;
    const std::size_t end = pos_ + word.size();
    return end >= text_.size() || !is_name_char(text_[end]);
  }

  int add(Node node) {
    if (nodes_.size() >= max_nodes)
      fail("more than " + std::to_string(max_nodes) + " columns, constants and operators");
    nodes_.push_back(std::move(node));
    return static_cast<int>(nodes_.size()) - 1;
  }

  int binary(NodeKind kind, int op, int left, int right) {
    Node n;
    n.kind = kind;
    n.op = op;
    n.left = left;
    n.right = right;
    return add(std::move(n));
  }

  // Operands read by `operand`, joined left to right by the keyword `word` into `kind` nodes.
  int joined_by(std::string_view word, NodeKind kind, int (Parser::*operand)()) {
    int left = (this->*operand)();
    while (at_word(word)) {
      pos_ += word.size();
      left = binary(kind, 0, left, (this->*operand)());
    }
    return left;
  }

  int or_expr() { return joined_by("or", NodeKind::logic_or, &Parser::and_expr); }

  int and_expr() { return joined_by("and", NodeKind::logic_and, &Parser::not_expr); }

  int not_expr() {
    if (at_word("not")) {
      pos_ += 3;
      const Nesting level(*this);
      return binary(NodeKind::logic_not, 0, not_expr(), -1);
    }
    return comparison();
  }

  bool comparison_op(int& op) {
    skip_blanks();
    static constexpr std::pair<std::string_view, int> table[] = {
        {"==", eq}, {"!=", ne}, {"<=", le}, {">=", ge}, {"<", lt}, {">", gt}};
    for (const auto& [symbol, value] : table) {
      if (text_.substr(pos_, symbol.size()) == symbol) {
        pos_ += symbol.size();
        op = value;
        return true;
      }
    }
    if (pos_ < text_.size() && text_[pos_] == '=') fail("assignment is not allowed");
    return false;
  }

  // a < b < c means a < b and b < c, with b evaluated once.
  int comparison() {
    int left = sum();
    int result = -1;
    int op = 0;
    while (comparison_op(op)) {
      const int right = sum();
      const int cmp = binary(NodeKind::compare, op, left, right);
      result = result < 0 ? cmp : binary(NodeKind::logic_and, 0, result, cmp);
      left = right;
    }
    return result < 0 ? left : result;
  }

  // The first operator of `table` at the cursor, consumed; false when none of them is there.
  template <std::size_t N>
  bool arith_op(const std::pair<std::string_view, Arith> (&table)[N], int& op) {
    for (const auto& [symbol, value] : table) {
      if (at(symbol)) {
        pos_ += symbol.size();
        op = static_cast<int>(value);
        return true;
      }
    }
    return false;
  }

  int sum() {
    static constexpr std::pair<std::string_view, Arith> additive[] = {{"+", Arith::add}, {"-", Arith::sub}};
    int left = term();
    int op = 0;
    while (arith_op(additive, op)) left = binary(NodeKind::arith, op, left, term());
    return left;
  }

  int term() {
    static constexpr std::pair<std::string_view, Arith> multiplicative[] = {{"*", Arith::mul}, {"/", Arith::div}};
    int left = factor();
    int op = 0;
    while (true) {
      if (at("**") || at("//")) unexpected();
      if (!arith_op(multiplicative, op)) return left;
      left = binary(NodeKind::arith, op, left, factor());
    }
  }

  int factor() {
    if (at("-")) {
      ++pos_;
      if (at(least_integer_digits)) {
        const std::size_t end = pos_ + least_integer_digits.size();
        if (end >= text_.size() || !(is_name_char(text_[end]) || text_[end] == '.')) {
          pos_ = end;
          Node n;
          n.kind = NodeKind::integer;
          n.integer = std::numeric_limits<int64_t>::min();
          return followed_by_operand_end(add(std::move(n)));
        }
      }
      const Nesting level(*this);
      return binary(NodeKind::negate, 0, factor(), -1);
    }
    if (at("+")) {
      ++pos_;
      const Nesting level(*this);
      return factor();
    }
    return followed_by_operand_end(atom());
  }

  // What may follow an operand: calls, attributes and subscripts are refused where they start.
  int followed_by_operand_end(int node) {
    skip_blanks();
    if (pos_ < text_.size() && (text_[pos_] == '(' || text_[pos_] == '.' || text_[pos_] == '[')) unexpected();
    return node;
  }

  std::string quoted(char quote) {
    std::string out;
    if (!read_quoted(text_, pos_, quote, true, out)) fail(std::string("missing closing ") + quote);
    return out;
  }

  int atom() {
    skip_blanks();
    if (pos_ >= text_.size()) fail("unexpected end of rule");
    const char c = text_[pos_];
    if (c == '(') {
      ++pos_;
      const Nesting level(*this);
      const int inner = or_expr();
      skip_blanks();
      if (pos_ >= text_.size() || text_[pos_] != ')') fail("missing closing parenthesis");
      ++pos_;
      return inner;
    }
    if (c == '`') {
      ++pos_;
      Node n;
      n.kind = NodeKind::column;
      n.text = quoted('`');
      if (n.text.empty()) fail("empty column name");
      return add(std::move(n));
    }
    if (c == '\'' || c == '"') {
      ++pos_;
      Node n;
      n.kind = NodeKind::text;
      n.text = quoted(c);
      return add(std::move(n));
    }
    if (is_digit(c) || (c == '.' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1]))) return number();
    if (is_name_start(c)) return name();
    unexpected();
  }

  int name() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
    const std::string_view word = text_.substr(start, pos_ - start);
    if (pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '"')) fail("string prefixes are not allowed");
    if (word.size() >= 2 && word.substr(0, 2) == "__") fail("dunder names are not allowed");
    if (word == "and" || word == "or" || word == "not") fail("misplaced '" + std::string(word) + "'");
    if (std::find(reserved_words.begin(), reserved_words.end(), word) != reserved_words.end())
      fail("'" + std::string(word) + "' is not allowed");
    Node n;
    if (word == "True" || word == "False") {
      n.kind = NodeKind::boolean;
      n.integer = word == "True" ? 1 : 0;
    } else {
      n.kind = NodeKind::column;
      n.text = std::string(word);
    }
    return add(std::move(n));
  }

  int number() {
    const std::size_t start = pos_;
    bool floating = false;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      floating = true;
      ++pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      floating = true;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail("malformed number");
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (is_name_char(text_[pos_]) || text_[pos_] == '.')) fail("malformed number");
    const std::string_view word = text_.substr(start, pos_ - start);
    Node n;
    if (floating) {
      n.kind = NodeKind::floating;
      const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), n.floating);
      if (error == std::errc::result_out_of_range) {
        // The host language reads an overlong exponent as infinity or zero.
        n.floating = word.find_first_of("eE") != std::string_view::npos &&
                             word[word.find_first_of("eE") + 1] == '-'
                         ? 0.0
                         : std::numeric_limits<double>::infinity();
      } else if (error != std::errc() || end != word.data() + word.size()) {
        fail("malformed number");
      }
    } else {
      if (word.size() > 1 && word[0] == '0' && word.find_first_not_of('0') != std::string_view::npos)
        fail("leading zeros are not allowed in integers");
      n.kind = NodeKind::integer;
      const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), n.integer);
      if (error == std::errc::result_out_of_range) {
        // Unsigned 64-bit columns hold such numbers: the constant is kept by its digits.
        wide_int value = 0;
        if (!wide_digits(word, value)) fail("integer out of the 128-bit range");
        n.text = std::string(word);
      } else if (error != std::errc() || end != word.data() + word.size()) {
        fail("malformed number");
      }
    }
    return add(std::move(n));
  }
};

// ------------------------------------------------------------------ evaluation

// wide: an integer constant beyond both 64-bit ranges, which only its comparisons and float
// arithmetic can use.
enum class Type : uint8_t { none, i64, f64, mask, u64, wide };

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define OVIX_RULE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define OVIX_RULE_CLONES
#endif

// Integer arithmetic wraps around as 64-bit machine integers do; the unsigned forms make that defined.
OVIX_RULE_CLONES void arith_i64(Arith op, const int64_t* __restrict a, const int64_t* __restrict b,
                                int64_t* __restrict out, std::size_t n) {
  const auto* ua = reinterpret_cast<const uint64_t*>(a);
  const auto* ub = reinterpret_cast<const uint64_t*>(b);
  auto* uo = reinterpret_cast<uint64_t*>(out);
  switch (op) {
    case Arith::add: for (std::size_t i = 0; i < n; ++i) uo[i] = ua[i] + ub[i]; return;
    case Arith::sub: for (std::size_t i = 0; i < n; ++i) uo[i] = ua[i] - ub[i]; return;
    case Arith::mul: for (std::size_t i = 0; i < n; ++i) uo[i] = ua[i] * ub[i]; return;
    case Arith::div: break;
  }
}

OVIX_RULE_CLONES void arith_f64(Arith op, const double* __restrict a, const double* __restrict b,
                                double* __restrict out, std::size_t n) {
  switch (op) {
    case Arith::add: for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + b[i]; return;
    case Arith::sub: for (std::size_t i = 0; i < n; ++i) out[i] = a[i] - b[i]; return;
    case Arith::mul: for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * b[i]; return;
    case Arith::div: for (std::size_t i = 0; i < n; ++i) out[i] = a[i] / b[i]; return;
  }
}

template <typename T>
[[gnu::always_inline]] inline void compare_block(int op, const T* __restrict a, const T* __restrict b,
                                                 uint8_t* __restrict out, std::size_t n) {
  switch (op) {
    case eq: for (std::size_t i = 0; i < n; ++i) out[i] = a[i] == b[i]; return;
    case ne: for (std::size_t i = 0; i < n; ++i) out[i] = a[i] != b[i]; return;
    case lt: for (std::size_t i = 0; i < n; ++i) out[i] = a[i] < b[i]; return;
    case le: for (std::size_t i = 0; i < n; ++i) out[i] = a[i] <= b[i]; return;
    case gt: for (std::size_t i = 0; i < n; ++i) out[i] = a[i] > b[i]; return;
    case ge: for (std::size_t i = 0; i < n; ++i) out[i] = a[i] >= b[i]; return;
    default: return;
  }
}

OVIX_RULE_CLONES void compare_f64(int op, const double* a, const double* b, uint8_t* out, std::size_t n) {
  compare_block(op, a, b, out, n);
}

OVIX_RULE_CLONES void compare_i64(int op, const int64_t* a, const int64_t* b, uint8_t* out, std::size_t n) {
  compare_block(op, a, b, out, n);
}

// Signed and unsigned 64-bit integers compared by their values, not through a common type.
template <typename A, typename B>
void compare_exact(int op, const A* __restrict a, const B* __restrict b, uint8_t* __restrict out, std::size_t n) {
  switch (op) {
    case eq: for (std::size_t i = 0; i < n; ++i) out[i] = std::cmp_equal(a[i], b[i]); return;
    case ne: for (std::size_t i = 0; i < n; ++i) out[i] = std::cmp_not_equal(a[i], b[i]); return;
    case lt: for (std::size_t i = 0; i < n; ++i) out[i] = std::cmp_less(a[i], b[i]); return;
    case le: for (std::size_t i = 0; i < n; ++i) out[i] = std::cmp_less_equal(a[i], b[i]); return;
    case gt: for (std::size_t i = 0; i < n; ++i) out[i] = std::cmp_greater(a[i], b[i]); return;
    case ge: for (std::size_t i = 0; i < n; ++i) out[i] = std::cmp_greater_equal(a[i], b[i]); return;
    default: return;
  }
}

constexpr std::size_t max_block = 4096;  // rows per pass of a thread at most; threads split on its multiples

struct Plan {
  std::vector<Type> types;           // per node; none for nodes that are not evaluated
  std::vector<const Leaf*> leaf_of;  // per node
  std::vector<int> order;            // evaluated nodes, children first
  std::vector<uint8_t> constant;     // per node: reads no column
  std::vector<uint8_t> integral;     // per node: an integer or truth-value constant, whose value is below
  std::vector<uint8_t> folded;       // per node: arithmetic on integral constants, computed once
  std::vector<wide_int> value;       // per integral node
  std::vector<uint8_t> nullable;     // per integer or truth-value node: some rows may miss its value
};

Type numeric(Type t) { return t == Type::mask ? Type::i64 : t; }

[[noreturn]] void reject(const std::string& reason) { throw invalid_argument(reason); }

constexpr std::string_view beyond_128_bits = "arithmetic on integer constants goes beyond 128 bits";

wide_int fold(Arith op, wide_int a, wide_int b) {
  wide_int out = 0;
  bool overflow = false;
  switch (op) {
    case Arith::add: overflow = __builtin_add_overflow(a, b, &out); break;
    case Arith::sub: overflow = __builtin_sub_overflow(a, b, &out); break;
    case Arith::mul: overflow = __builtin_mul_overflow(a, b, &out); break;
    case Arith::div: break;  // true division gives a float: never folded
  }
  if (overflow) reject(std::string(beyond_128_bits));
  return out;
}

// An integer constant is held as a signed 64-bit number, else as an unsigned one, else (beyond
// both) by its exact value.
Type integer_type(wide_int v) {
  if (v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max()) return Type::i64;
  if (v >= 0 && v <= static_cast<wide_int>(std::numeric_limits<uint64_t>::max())) return Type::u64;
  return Type::wide;
}

// -1, 0 or 1 as a is less than, equal to or greater than b; 2 when a is NaN.
int order(double a, wide_int b) {
  if (std::isnan(a)) return 2;
  constexpr double limit = 0x1p127;
  if (a >= limit) return 1;
  if (a < -limit) return -1;
  // Truncation is exact below 2^127 and keeps the order against an integer unless it lands on it.
  const auto whole = static_cast<wide_int>(a);
  if (whole != b) return whole < b ? -1 : 1;
  return a < static_cast<double>(whole) ? -1 : a > static_cast<double>(whole) ? 1 : 0;
}

int order(wide_int a, wide_int b) { return a < b ? -1 : a > b ? 1 : 0; }

// Whether a 64-bit integer is a double as well, so that comparing floats with its double is exact.
bool is_double(wide_int v) { return static_cast<wide_int>(static_cast<double>(v)) == v; }

bool holds(int op, int order) {
  switch (op) {
    case eq: return order == 0;
    case ne: return order != 0;
    case lt: return order == -1;
    case le: return order == -1 || order == 0;
    case gt: return order == 1;
    case ge: return order == 1 || order == 0;
    default: return false;
  }
}

// The comparison an operator becomes when its sides swap.
constexpr int mirrored[] = {eq, ne, gt, ge, lt, le};

// Whether every present value of an unsigned column lies in the signed 64-bit range, where it is
// computed with as a signed integer.
bool fits_signed(const Leaf& leaf) {
  const auto* v = static_cast<const uint64_t*>(leaf.data);
  constexpr auto largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t beyond = 0;
  if (leaf.missing == nullptr) {
    for (std::size_t i = 0; i < leaf.size; ++i) beyond |= v[i] > largest;
  } else {
    for (std::size_t i = 0; i < leaf.size; ++i) beyond |= (v[i] > largest) & !leaf.missing[i];
  }
  return beyond == 0;
}

std::string describe(const Node& n) {
  switch (n.kind) {
    case NodeKind::column: return "column " + shown_between(n.text, shown_name_length, '`');
    case NodeKind::text: return "the text " + shown_between(n.text, shown_name_length, '\'');
    default: return "a part of the rule";
  }
}

constexpr std::string_view wide_in_integer_arithmetic =
    "an integer constant beyond the signed 64-bit range cannot take part in arithmetic with integer or "
    "truth-value columns";

// Integer arithmetic is signed 64-bit: an operand with values beyond that range is refused rather
// than wrapped or rounded.
void require_signed(std::span<const Node> nodes, const Plan& p, int operand) {
  if (p.types[operand] != Type::u64) return;
  if (p.integral[operand]) reject(std::string(wide_in_integer_arithmetic));
  reject(describe(nodes[operand]) +
         " holds integers of 2**63 and above, beyond the signed 64-bit integers that integer arithmetic computes "
         "in (divided or with a float, they compute as doubles)");
}

// An integer literal's value: its 64-bit field, or the digits of one beyond that range.
wide_int integer_value(const Node& n) {
  if (n.text.empty()) return n.integer;
  wide_int value = 0;
  if (!wide_digits(n.text, value)) reject("an integer constant's digits must be a number within 128 bits");
  return value;
}

Plan plan(std::span<const Node> nodes, std::span<const Leaf> leaves) {
  Plan p;
  p.types.assign(nodes.size(), Type::none);
  p.leaf_of.assign(nodes.size(), nullptr);
  p.constant.assign(nodes.size(), 0);
  p.integral.assign(nodes.size(), 0);
  p.folded.assign(nodes.size(), 0);
  p.value.assign(nodes.size(), 0);
  p.nullable.assign(nodes.size(), 0);
  for (const auto& leaf : leaves) {
    if (leaf.node < 0 || static_cast<std::size_t>(leaf.node) >= nodes.size()) reject("leaf names no node of the rule");
    p.leaf_of[leaf.node] = &leaf;
  }
  // Nodes are stored children first, so one pass in index order types every needed node after
  // its children; needed nodes are found from the root first.
  std::vector<uint8_t> needed(nodes.size(), 0);
  needed.back() = 1;
  for (std::size_t k = nodes.size(); k-- > 0;) {
    if (!needed[k] || p.leaf_of[k] != nullptr) continue;
    const Node& n = nodes[k];
    if (n.left >= 0) needed[n.left] = 1;
    if (n.right >= 0) needed[n.right] = 1;
  }
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    if (!needed[k]) continue;
    const Node& n = nodes[k];
    Type t = Type::none;
    if (const Leaf* leaf = p.leaf_of[k]) {
      switch (leaf->type) {
        case LeafType::int64: t = Type::i64; break;
        case LeafType::float64: t = Type::f64; break;
        case LeafType::mask: t = Type::mask; break;
        case LeafType::uint64: t = fits_signed(*leaf) ? Type::i64 : Type::u64; break;
        default: reject("unknown leaf type");
      }
      p.nullable[k] = leaf->missing != nullptr && t != Type::f64;
    } else {
      const Type l = n.left >= 0 ? p.types[n.left] : Type::none;
      const Type r = n.right >= 0 ? p.types[n.right] : Type::none;
      const bool integral_left = n.left >= 0 && p.integral[n.left];
      const bool integral_right = n.right >= 0 && p.integral[n.right];
      p.constant[k] = (n.left < 0 || p.constant[n.left]) && (n.right < 0 || p.constant[n.right]);
      const auto set_integral = [&](wide_int v) {
        p.integral[k] = 1;
        p.value[k] = v;
        return integer_type(v);
      };
      switch (n.kind) {
        case NodeKind::column: reject(describe(n) + " holds no numbers or truth values");
        case NodeKind::text: reject(describe(n) + " can only be compared with a column");
        case NodeKind::integer: t = set_integral(integer_value(n)); break;
        case NodeKind::floating: t = Type::f64; break;
        case NodeKind::boolean: set_integral(n.integer); t = Type::mask; break;
        case NodeKind::compare:
          if (n.op < eq || n.op > ge) reject("unknown comparison");
          t = Type::mask;
          break;
        case NodeKind::arith:
          if (n.op < 0 || n.op > static_cast<int>(Arith::div)) reject("unknown arithmetic operator");
          if (l == Type::mask && r == Type::mask) reject("arithmetic needs a number on at least one side");
          if (integral_left && integral_right && n.op != static_cast<int>(Arith::div)) {
            t = set_integral(fold(static_cast<Arith>(n.op), p.value[n.left], p.value[n.right]));
            p.folded[k] = 1;
          } else if (l == Type::wide || r == Type::wide) {
            // With floats such a constant is a double; integer columns compute in 64 bits, which
            // cannot hold it.
            const int other = l == Type::wide ? n.right : n.left;
            if (!p.constant[other] && numeric(p.types[other]) != Type::f64)
              reject(std::string(wide_in_integer_arithmetic));
            t = Type::f64;
          } else if (n.op == static_cast<int>(Arith::div) || numeric(l) == Type::f64 || numeric(r) == Type::f64) {
            t = Type::f64;
          } else {
            require_signed(nodes, p, n.left);
            require_signed(nodes, p, n.right);
            t = Type::i64;
            p.nullable[k] = p.nullable[n.left] || p.nullable[n.right];
          }
          break;
        case NodeKind::negate:
          if (l == Type::mask) reject("a minus sign needs a number");
          if (integral_left) {
            t = set_integral(fold(Arith::sub, 0, p.value[n.left]));
            p.folded[k] = 1;
          } else {
            if (l != Type::f64) require_signed(nodes, p, n.left);
            t = l;
            p.nullable[k] = p.nullable[n.left];
          }
          break;
        case NodeKind::logic_and:
        case NodeKind::logic_or:
          if (l != Type::mask || r != Type::mask) reject("'and' and 'or' join conditions, not numbers");
          t = Type::mask;
          break;
        case NodeKind::logic_not:
          if (l != Type::mask) reject("'not' takes a condition, not a number");
          t = Type::mask;
          break;
      }
    }
    p.types[k] = t;
    p.order.push_back(static_cast<int>(k));
  }
  if (p.types.back() != Type::mask) reject("a rule must be a condition, not a number");
  return p;
}

// One thread's working storage: a block of values per evaluated node.
struct Slots {
  std::vector<std::vector<int64_t>> i;
  std::vector<std::vector<double>> f;
  std::vector<std::vector<uint8_t>> m;
  std::vector<const void*> view;  // where each node's current block lies
  std::vector<std::vector<uint8_t>> missing;
  std::vector<const uint8_t*> missing_view;  // per nullable node: 1 on the rows of its block that miss a value
};

// A comparison on rows where an operand misses its value: false, and true for "!=".
void settle_missing(int op, const uint8_t* missing, uint8_t* out, std::size_t n) {
  if (missing == nullptr) return;
  const uint8_t answer = op == ne ? 1 : 0;
  for (std::size_t i = 0; i < n; ++i) out[i] = missing[i] ? answer : out[i];
}

// Values a thread holds per node at most, together: a rule of many nodes goes through its rows in
// shorter blocks instead of holding a full block for every node.
constexpr std::size_t values_per_thread = std::size_t{1} << 20;
constexpr std::size_t least_block = 64;

void evaluate_rows(std::span<const Node> nodes, const Plan& p, std::span<uint8_t> out, std::size_t begin,
                   std::size_t end) {
  const std::size_t count = nodes.size();
  // Buffers hold no more values than there are rows to evaluate.
  const std::size_t block =
      std::min(std::clamp(values_per_thread / std::max<std::size_t>(count, 1), least_block, max_block), end - begin);
  if (block == 0) return;
  Slots s;
  s.i.resize(count);
  s.f.resize(count);
  s.m.resize(count);
  s.view.assign(count, nullptr);
  s.missing.resize(count);
  s.missing_view.assign(count, nullptr);
  // Operands in the type their parent computes in. A node's conversion is made once per block
  // however many parents read it, and once for all blocks when the node is a literal.
  std::vector<std::vector<double>> as_double(count);
  std::vector<std::vector<int64_t>> as_integer(count);
  std::vector<std::size_t> double_stamp(count, SIZE_MAX), integer_stamp(count, SIZE_MAX);
  constexpr std::size_t always = SIZE_MAX - 1;
  std::size_t stamp = 0;
  for (int k : p.order) {
    if (p.leaf_of[k] != nullptr) continue;
    switch (p.types[k]) {
      case Type::i64: case Type::u64: s.i[k].resize(block); break;
      case Type::f64: s.f[k].resize(block); break;
      case Type::mask: s.m[k].resize(block); break;
      case Type::none: case Type::wide: break;
    }
    if (p.nullable[k] && nodes[k].kind == NodeKind::arith) s.missing[k].resize(block);
    const Node& n = nodes[k];
    if (p.integral[k] && n.kind != NodeKind::boolean) {
      // An unsigned constant is kept as its bit pattern, which its readers view as unsigned.
      if (p.types[k] != Type::wide)
        std::fill(s.i[k].begin(), s.i[k].end(), static_cast<int64_t>(static_cast<uint64_t>(p.value[k])));
      as_double[k].assign(block, static_cast<double>(p.value[k]));
      double_stamp[k] = always;
    }
    if (n.kind == NodeKind::floating) std::fill(s.f[k].begin(), s.f[k].end(), n.floating);
    if (n.kind == NodeKind::boolean) {
      std::fill(s.m[k].begin(), s.m[k].end(), static_cast<uint8_t>(n.integer));
      as_double[k].assign(block, static_cast<double>(n.integer));
      as_integer[k].assign(block, n.integer);
      double_stamp[k] = integer_stamp[k] = always;
    }
  }
  auto as_f64 = [&](int k, std::size_t len) -> const double* {
    if (p.types[k] == Type::f64) return static_cast<const double*>(s.view[k]);
    if (double_stamp[k] == stamp || double_stamp[k] == always) return as_double[k].data();
    as_double[k].resize(block);
    double* o = as_double[k].data();
    if (p.types[k] == Type::i64) {
      const auto* v = static_cast<const int64_t*>(s.view[k]);
      for (std::size_t i = 0; i < len; ++i) o[i] = static_cast<double>(v[i]);
    } else if (p.types[k] == Type::u64) {
      const auto* v = static_cast<const uint64_t*>(s.view[k]);
      for (std::size_t i = 0; i < len; ++i) o[i] = static_cast<double>(v[i]);
    } else {
      const auto* v = static_cast<const uint8_t*>(s.view[k]);
      for (std::size_t i = 0; i < len; ++i) o[i] = v[i];
    }
    // A missing integer becomes the float that is missing.
    if (const uint8_t* missing = s.missing_view[k])
      for (std::size_t i = 0; i < len; ++i) o[i] = missing[i] ? std::numeric_limits<double>::quiet_NaN() : o[i];
    double_stamp[k] = stamp;
    return o;
  };
  auto as_i64 = [&](int k, std::size_t len) -> const int64_t* {
    if (p.types[k] == Type::i64) return static_cast<const int64_t*>(s.view[k]);
    if (integer_stamp[k] == stamp || integer_stamp[k] == always) return as_integer[k].data();
    as_integer[k].resize(block);
    const auto* v = static_cast<const uint8_t*>(s.view[k]);
    for (std::size_t i = 0; i < len; ++i) as_integer[k][i] = v[i];
    integer_stamp[k] = stamp;
    return as_integer[k].data();
  };
  for (std::size_t start = begin; start < end; start += block, ++stamp) {
    const std::size_t len = std::min(block, end - start);
    for (int k : p.order) {
      const Node& n = nodes[k];
      if (const Leaf* leaf = p.leaf_of[k]) {
        const std::size_t width = leaf->type == LeafType::mask ? 1 : 8;
        s.view[k] = static_cast<const char*>(leaf->data) + start * width;
        if (p.nullable[k]) s.missing_view[k] = leaf->missing + start;
        continue;
      }
      if (p.folded[k]) {
        s.view[k] = s.i[k].data();  // empty for a wide constant, which is read through its value
        continue;
      }
      switch (n.kind) {
        case NodeKind::integer: s.view[k] = s.i[k].data(); break;
        case NodeKind::floating: s.view[k] = s.f[k].data(); break;
        case NodeKind::boolean: s.view[k] = s.m[k].data(); break;
        case NodeKind::arith: {
          const auto op = static_cast<Arith>(n.op);
          if (p.types[k] == Type::f64) {
            arith_f64(op, as_f64(n.left, len), as_f64(n.right, len), s.f[k].data(), len);
            s.view[k] = s.f[k].data();
          } else {
            arith_i64(op, as_i64(n.left, len), as_i64(n.right, len), s.i[k].data(), len);
            s.view[k] = s.i[k].data();
            if (p.nullable[k]) {
              const uint8_t* a = s.missing_view[n.left];
              const uint8_t* b = s.missing_view[n.right];
              uint8_t* o = s.missing[k].data();
              for (std::size_t i = 0; i < len; ++i) o[i] = (a != nullptr && a[i]) | (b != nullptr && b[i]);
              s.missing_view[k] = o;
            }
          }
          break;
        }
        case NodeKind::negate: {
          if (p.types[k] == Type::f64) {
            const double* v = as_f64(n.left, len);
            for (std::size_t i = 0; i < len; ++i) s.f[k][i] = -v[i];
            s.view[k] = s.f[k].data();
          } else {
            const auto* v = static_cast<const uint64_t*>(s.view[n.left]);
            auto* o = reinterpret_cast<uint64_t*>(s.i[k].data());
            for (std::size_t i = 0; i < len; ++i) o[i] = uint64_t{0} - v[i];
            s.view[k] = s.i[k].data();
            s.missing_view[k] = s.missing_view[n.left];
          }
          break;
        }
        case NodeKind::compare: {
          const Type l = numeric(p.types[n.left]);
          const Type r = numeric(p.types[n.right]);
          // Integers of either signedness compare exactly, and so does an integer constant with a
          // float, as the conditions compare their literals; an integer column or result meets a
          // float column or result as the nearest double.
          const auto unsigned_of = [&](int side) { return static_cast<const uint64_t*>(s.view[side]); };
          const auto inexact_with = [&](int constant, Type other) {
            return p.integral[constant] && other == Type::f64 && !is_double(p.value[constant]);
          };
          const bool constant_right = r == Type::wide || inexact_with(n.right, l);
          const bool constant_left = l == Type::wide || inexact_with(n.left, r);
          if (constant_right || constant_left) {
            // Every machine integer lies on one side of a wide constant; a float is compared by value.
            const int other = constant_right ? n.left : n.right;
            const int op = constant_right ? n.op : mirrored[n.op];
            const wide_int c = p.value[constant_right ? n.right : n.left];
            uint8_t* o = s.m[k].data();
            if (p.integral[other]) {
              std::fill(o, o + len, holds(op, order(p.value[other], c)));
            } else if (numeric(p.types[other]) == Type::f64) {
              const auto* v = static_cast<const double*>(s.view[other]);
              for (std::size_t i = 0; i < len; ++i) o[i] = holds(op, order(v[i], c));
            } else {
              std::fill(o, o + len, holds(op, c > 0 ? -1 : 1));
            }
          } else if (l == Type::i64 && r == Type::i64) {
            compare_i64(n.op, as_i64(n.left, len), as_i64(n.right, len), s.m[k].data(), len);
          } else if (l == Type::u64 && r == Type::u64) {
            compare_exact(n.op, unsigned_of(n.left), unsigned_of(n.right), s.m[k].data(), len);
          } else if (l == Type::i64 && r == Type::u64) {
            compare_exact(n.op, as_i64(n.left, len), unsigned_of(n.right), s.m[k].data(), len);
          } else if (l == Type::u64 && r == Type::i64) {
            compare_exact(n.op, unsigned_of(n.left), as_i64(n.right, len), s.m[k].data(), len);
          } else {
            compare_f64(n.op, as_f64(n.left, len), as_f64(n.right, len), s.m[k].data(), len);
          }
          settle_missing(n.op, s.missing_view[n.left], s.m[k].data(), len);
          settle_missing(n.op, s.missing_view[n.right], s.m[k].data(), len);
          s.view[k] = s.m[k].data();
          break;
        }
        case NodeKind::logic_and:
        case NodeKind::logic_or:
        case NodeKind::logic_not: {
          const auto* a = static_cast<const uint8_t*>(s.view[n.left]);
          uint8_t* o = s.m[k].data();
          if (n.kind == NodeKind::logic_not) {
            for (std::size_t i = 0; i < len; ++i) o[i] = a[i] ^ 1;
          } else {
            const auto* b = static_cast<const uint8_t*>(s.view[n.right]);
            if (n.kind == NodeKind::logic_and)
              for (std::size_t i = 0; i < len; ++i) o[i] = a[i] & b[i];
            else
              for (std::size_t i = 0; i < len; ++i) o[i] = a[i] | b[i];
          }
          s.view[k] = o;
          break;
        }
        case NodeKind::column:
        case NodeKind::text: break;  // refused by the plan
      }
    }
    const auto* root = static_cast<const uint8_t*>(s.view[p.order.back()]);
    std::copy(root, root + len, out.data() + start);
  }
}

}  // namespace

std::vector<Node> parse(std::string_view rule) { return Parser(rule).run(); }

void evaluate(std::span<const Node> nodes, std::span<const Leaf> leaves, std::span<uint8_t> out) {
  if (nodes.empty()) throw invalid_argument("a rule needs at least one node");
  if (nodes.size() > max_nodes)
    throw invalid_argument("a rule may hold at most " + std::to_string(max_nodes) + " nodes");
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const Node& n = nodes[k];
    const auto child_ok = [k](int child) { return child == -1 || (child >= 0 && child < static_cast<int>(k)); };
    if (!child_ok(n.left) || !child_ok(n.right))
      throw invalid_argument("rule node " + std::to_string(k) + ": a child must be -1 (none) or an earlier node");
    const bool binary = n.kind == NodeKind::compare || n.kind == NodeKind::arith || n.kind == NodeKind::logic_and ||
                        n.kind == NodeKind::logic_or;
    const bool unary = n.kind == NodeKind::logic_not || n.kind == NodeKind::negate;
    if ((binary && (n.left < 0 || n.right < 0)) || (unary && (n.left < 0 || n.right != -1)) ||
        (!binary && !unary && (n.left != -1 || n.right != -1)))
      throw invalid_argument("rule node " + std::to_string(k) + ": wrong number of children for its kind");
  }
  for (const auto& leaf : leaves)
    if (leaf.size != out.size()) throw invalid_argument("every column must have one value per row");
  const Plan p = plan(nodes, leaves);
  const std::size_t n = out.size();
  // The passes are bound by memory bandwidth, which several cores share better than one; each
  // thread writes its own rows, so the result does not depend on the split.
  constexpr std::size_t min_rows_per_thread = 1 << 18;
  const std::size_t threads =
      std::min<std::size_t>({parallel::hardware_threads(), 4, std::max<std::size_t>(1, n / min_rows_per_thread)});
  if (threads <= 1) return evaluate_rows(nodes, p, out, 0, n);
  parallel::share_out(threads, threads, [&](std::size_t t) {
    const std::size_t begin = (n * t / threads) & ~std::size_t{max_block - 1};
    const std::size_t end = t + 1 == threads ? n : (n * (t + 1) / threads) & ~std::size_t{max_block - 1};
    evaluate_rows(nodes, p, out, begin, end);
  });
}

}  // namespace ovix::rule
