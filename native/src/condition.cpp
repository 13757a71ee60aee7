#include "ovix/condition.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "ovix/quoted.hpp"
#include "ovix/parallel.hpp"

namespace ovix::condition {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::vector<Clause> run() {
    std::vector<Clause> clauses;
    skip_blanks();
    // The rule segment lists write for the segment of every row: no clause to meet.
    if (rest_is("all")) return clauses;
    std::size_t nodes = 0;
    while (true) {
      const std::size_t first_new = clauses.size();
      term(clauses);
      // Counted as the rule of the same meaning counts them: column, value and comparison, a "not"
      // and an "and" (a membership: a comparison and an "or" per item); a longer condition is
      // refused before its columns are looked up.
      for (std::size_t i = first_new; i < clauses.size(); ++i) {
        nodes += i == 0 ? 3 : 4;
        if (clauses[i].negated) ++nodes;
        if (clauses[i].membership) nodes += 2 * clauses[i].items.size();
      }
      if (nodes > max_expression_nodes)
        fail("more than " + std::to_string(max_expression_nodes) + " columns, constants and operators");
      const std::size_t after_value = pos_;
      skip_blanks();
      if (pos_ >= text_.size()) return clauses;
      if (pos_ == after_value || !keyword_followed_by_blank("and")) fail("expected \" and \" between clauses");
      pos_ += 3;
      skip_blanks();
    }
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;

  [[noreturn]] void fail(std::string_view reason) const {
    throw invalid_argument("Invalid condition " + shown_quoted(text_) + ": " + without_nul(reason) +
                           " at position " + std::to_string(pos_));
  }

  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }

  // Whether the text from here on is `word`, trailing blanks aside.
  bool rest_is(std::string_view word) const {
    std::size_t end = text_.size();
    while (end > pos_ && is_blank(text_[end - 1])) --end;
    return text_.substr(pos_, end - pos_) == word;
  }

  bool keyword_followed_by_blank(std::string_view word) const {
    return text_.substr(pos_, word.size()) == word && pos_ + word.size() < text_.size() &&
           is_blank(text_[pos_ + word.size()]);
  }

  std::string quoted(char quote) {
    std::string out;
    if (!read_quoted(text_, pos_, quote, false, out)) fail(std::string("missing closing ") + quote);
    return out;
  }

  Op op() {
    static constexpr std::pair<std::string_view, Op> table[] = {
        {"==", Op::eq}, {"!=", Op::ne}, {"<=", Op::le}, {">=", Op::ge}, {"<", Op::lt}, {">", Op::gt}};
    for (const auto& [symbol, value] : table) {
      if (text_.substr(pos_, symbol.size()) == symbol) {
        pos_ += symbol.size();
        return value;
      }
    }
    fail("expected one of == != < <= > >=");
  }

  static bool digits(std::string_view w, std::size_t& i) {
    const std::size_t start = i;
    while (i < w.size() && is_digit(w[i])) ++i;
    return i > start;
  }

  // A number as the interpreter prints one: an integer, a decimal with optional exponent, inf or nan.
  static bool number(std::string_view w, bool& floating) {
    std::size_t i = 0;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    const std::string_view rest = w.substr(i);
    if (rest == "inf" || rest == "nan") {
      floating = true;
      return true;
    }
    floating = false;
    const bool integer_part = digits(w, i);
    if (i < w.size() && w[i] == '.') {
      floating = true;
      ++i;
      const bool fraction = digits(w, i);
      if (!integer_part && !fraction) return false;
    } else if (!integer_part) {
      return false;
    }
    if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
      floating = true;
      ++i;
      if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
      if (!digits(w, i)) return false;
    }
    return i == w.size();
  }

  static bool ends_word(char c, bool in_list) { return is_blank(c) || (in_list && (c == ',' || c == ']')); }

  std::string_view word_at(std::size_t from, bool in_list) const {
    std::size_t end = from;
    while (end < text_.size() && !ends_word(text_[end], in_list)) ++end;
    return text_.substr(from, end - from);
  }

  // A value: a quoted text, True, False or a number; in a list a comma or "]" also ends a bare one.
  Literal literal(bool in_list = false) {
    Literal out;
    if (pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '"')) {
      const char quote = text_[pos_++];
      out.kind = ValueKind::text;
      out.text = quoted(quote);
      return out;
    }
    const std::string_view word = word_at(pos_, in_list);
    bool floating = false;
    if (word == "True" || word == "False") {
      out.kind = ValueKind::boolean;
    } else if (number(word, floating)) {
      out.kind = floating ? ValueKind::floating : ValueKind::integer;
    } else {
      fail("expected a number, True, False or a quoted text");
    }
    out.text = std::string(word);
    pos_ += word.size();
    return out;
  }

  static void set_value(Clause& c, Literal value) {
    c.kind = value.kind;
    c.literal = std::move(value.text);
  }

  std::string column_name() {
    if (pos_ >= text_.size() || text_[pos_] != '`') fail("expected a backquoted column name");
    ++pos_;
    std::string name = quoted('`');
    if (name.empty()) fail("empty column name");
    return name;
  }

  bool starts_number() const {
    bool floating = false;
    return number(word_at(pos_, false), floating);
  }

  bool at_op() const {
    return pos_ < text_.size() && (text_[pos_] == '=' || text_[pos_] == '!' || text_[pos_] == '<' || text_[pos_] == '>');
  }

  static Op mirrored(Op op) {
    switch (op) {
      case Op::lt: return Op::gt;
      case Op::le: return Op::ge;
      case Op::gt: return Op::lt;
      case Op::ge: return Op::le;
      default: return op;
    }
  }

  // One term of the conjunction: a clause, a range (one or two clauses) or a membership.
  void term(std::vector<Clause>& out) {
    Clause c;
    if (keyword_followed_by_blank("not")) {
      c.negated = true;
      pos_ += 3;
      skip_blanks();
    }
    if (pos_ < text_.size() && text_[pos_] != '`' && starts_number()) {
      range(c, out);
      return;
    }
    c.column = column_name();
    skip_blanks();
    if (text_.substr(pos_, 2) == "in" && pos_ + 2 < text_.size() && (is_blank(text_[pos_ + 2]) || text_[pos_ + 2] == '[')) {
      pos_ += 2;
      skip_blanks();
      membership(c);
      out.push_back(std::move(c));
      return;
    }
    c.op = op();
    skip_blanks();
    set_value(c, literal());
    out.push_back(std::move(c));
  }

  // "<number> <op> `column`", and optionally "<op> <value>" after it: the bounds of one column.
  void range(Clause& lower, std::vector<Clause>& out) {
    Literal bound = literal();
    skip_blanks();
    lower.op = mirrored(op());
    skip_blanks();
    lower.column = column_name();
    set_value(lower, std::move(bound));
    const std::size_t after_column = pos_;
    skip_blanks();
    if (!at_op()) {
      pos_ = after_column;
      out.push_back(std::move(lower));
      return;
    }
    // "not" would deny the two bounds together, which no conjunction of clauses says.
    if (lower.negated) fail("a negated range of two bounds; write its two clauses instead");
    Clause upper;
    upper.column = lower.column;
    upper.op = op();
    skip_blanks();
    set_value(upper, literal());
    out.push_back(std::move(lower));
    out.push_back(std::move(upper));
  }

  // "[<value>, ...]": the values a membership lists (none at all is allowed: it holds for no row).
  void membership(Clause& c) {
    c.membership = true;
    if (pos_ >= text_.size() || text_[pos_] != '[') fail("expected [ after in");
    ++pos_;
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return;
    }
    while (true) {
      c.items.push_back(literal(true));
      skip_blanks();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        skip_blanks();
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return;
      }
      fail("expected , or ] in the list of values");
    }
  }
};

// The running mask is bytes, which may alias anything; __restrict lets the loop vectorise.
template <typename T, typename Cmp>
[[gnu::always_inline]] inline void and_block(uint8_t* __restrict out, const T* __restrict values, std::size_t n,
                                             T rhs, bool negated, Cmp cmp) {
  const uint8_t flip = negated ? 1 : 0;
  for (std::size_t i = 0; i < n; ++i) out[i] &= static_cast<uint8_t>(static_cast<uint8_t>(cmp(values[i], rhs)) ^ flip);
}

template <typename T>
[[gnu::always_inline]] inline void and_compare(uint8_t* out, const T* values, std::size_t n, Op op, T rhs,
                                               bool negated) {
  switch (op) {
    case Op::eq: return and_block(out, values, n, rhs, negated, [](T a, T b) { return a == b; });
    case Op::ne: return and_block(out, values, n, rhs, negated, [](T a, T b) { return a != b; });
    case Op::lt: return and_block(out, values, n, rhs, negated, [](T a, T b) { return a < b; });
    case Op::le: return and_block(out, values, n, rhs, negated, [](T a, T b) { return a <= b; });
    case Op::gt: return and_block(out, values, n, rhs, negated, [](T a, T b) { return a > b; });
    case Op::ge: return and_block(out, values, n, rhs, negated, [](T a, T b) { return a >= b; });
  }
  throw invalid_argument("unknown comparison operator");
}

// The narrowing of 64-bit comparisons to mask bytes vectorises only with AVX2; the wheel targets
// plain x86-64, so the loops are cloned and the best one is picked when the module loads.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)  // thread sanitizer runs no ifunc resolvers
#define OVIX_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define OVIX_VECTOR_CLONES
#endif

OVIX_VECTOR_CLONES void and_compare_f64(uint8_t* out, const double* values, std::size_t n, Op op, double rhs,
                                        bool negated) {
  and_compare(out, values, n, op, rhs, negated);
}

OVIX_VECTOR_CLONES void and_compare_i64(uint8_t* out, const int64_t* values, std::size_t n, Op op, int64_t rhs,
                                        bool negated) {
  and_compare(out, values, n, op, rhs, negated);
}

OVIX_VECTOR_CLONES void and_compare_u64(uint8_t* out, const uint64_t* values, std::size_t n, Op op, uint64_t rhs,
                                        bool negated) {
  and_compare(out, values, n, op, rhs, negated);
}

}  // namespace

std::vector<Clause> parse(std::string_view condition) { return Parser(condition).run(); }

namespace {

void conjunction_rows(std::span<uint8_t> out, std::span<const FloatOperand> floats, std::span<const IntOperand> ints,
                      std::span<const UIntOperand> uints, std::span<const MaskOperand> masks, std::size_t begin,
                      std::size_t end) {
  // Blocks keep the running mask in cache while each clause streams over its column once.
  constexpr std::size_t block = 4096;
  for (std::size_t start = begin; start < end; start += block) {
    const std::size_t len = std::min(block, end - start);
    uint8_t* o = out.data() + start;
    std::fill(o, o + len, uint8_t{1});
    for (const auto& f : floats) and_compare_f64(o, f.values.data() + start, len, f.op, f.rhs, f.negated);
    for (const auto& f : ints) and_compare_i64(o, f.values.data() + start, len, f.op, f.rhs, f.negated);
    for (const auto& f : uints) and_compare_u64(o, f.values.data() + start, len, f.op, f.rhs, f.negated);
    for (const auto& m : masks)
      and_block(o, m.values.data() + start, len, uint8_t{0}, m.negated, [](uint8_t a, uint8_t b) { return a != b; });
  }
}

}  // namespace

void conjunction(std::span<uint8_t> out, std::span<const FloatOperand> floats, std::span<const IntOperand> ints,
                 std::span<const UIntOperand> uints, std::span<const MaskOperand> masks) {
  const std::size_t n = out.size();
  for (const auto& f : floats)
    if (f.values.size() != n) throw invalid_argument("every column must have one value per row");
  for (const auto& f : ints)
    if (f.values.size() != n) throw invalid_argument("every column must have one value per row");
  for (const auto& f : uints)
    if (f.values.size() != n) throw invalid_argument("every column must have one value per row");
  for (const auto& f : masks)
    if (f.values.size() != n) throw invalid_argument("every mask must have one value per row");
  // The loops are bound by memory bandwidth, which several cores share better than one; every
  // thread writes its own rows, so the result does not depend on the split.
  constexpr std::size_t min_rows_per_thread = 1 << 18;
  const std::size_t threads =
      std::min<std::size_t>({parallel::hardware_threads(), 4, std::max<std::size_t>(1, n / min_rows_per_thread)});
  if (threads <= 1) return conjunction_rows(out, floats, ints, uints, masks, 0, n);
  parallel::share_out(threads, threads, [&](std::size_t t) {
    // Slice ends fall on block boundaries so no two threads share a cache line of the mask.
    const std::size_t begin = (n * t / threads) & ~std::size_t{4095};
    const std::size_t end = t + 1 == threads ? n : (n * (t + 1) / threads) & ~std::size_t{4095};
    conjunction_rows(out, floats, ints, uints, masks, begin, end);
  });
}

uint8_t compare_text_cell(CellKind kind, std::string_view text, Op op, std::string_view literal) {
  if (kind == CellKind::missing) return static_cast<uint8_t>(op == Op::ne);
  if (kind != CellKind::text) return 0;
  const int order = text.compare(literal);
  switch (op) {
    case Op::eq: return static_cast<uint8_t>(order == 0);
    case Op::ne: return static_cast<uint8_t>(order != 0);
    case Op::lt: return static_cast<uint8_t>(order < 0);
    case Op::le: return static_cast<uint8_t>(order <= 0);
    case Op::gt: return static_cast<uint8_t>(order > 0);
    case Op::ge: return static_cast<uint8_t>(order >= 0);
  }
  return 0;
}

}  // namespace ovix::condition
