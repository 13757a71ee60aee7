/*
 * Checks in one forward pass that a text is a single complete JSON value, and records byte offsets
 * for the keys and values of its outermost object without decoding them. One cursor, i_, is shared
 * by the scanning methods and moves past what they accept. value() descends through opening
 * brackets until it has read a scalar or an empty container, then run() handles the commas and
 * closers that follow, using a stack of open brackets instead of recursion. A scanning method that
 * rejects input stores a reason and returns false, and run() turns that into a failed Outline.
 */
#include "ovix/json_outline.hpp"

#include <cstdint>
#include <string>

namespace ovix::json_outline {
namespace {

// Good for one run() only, since the cursor is not reset. It holds a view, so the text must
// outlive it.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text), n_(text.size()) {}

  Outline run() {
    Outline out;
    std::vector<char> stack;  // '{' or '[' for each container open
    skip_space();
    if (!value(stack, out)) return fail(out);
    for (;;) {
      // A value has just ended at i_.
      if (!stack.empty() && stack.size() == 1 && stack[0] == '{' && !out.members.empty() && member_open_) {
        // Set before blanks are skipped, so the span stops right after the value. In {"a": 1 } the
        // key spans 1 to 4, quotes included, and the value 6 to 7.
        out.members.back().value_end = i_;
        member_open_ = false;
      }
      skip_space();
      if (stack.empty()) {
        if (i_ != n_) return fail(out, "extra data");
        out.valid = true;
        return out;
      }
      if (i_ >= n_) return fail(out, "unterminated container");
      const char c = s_[i_];
      if (c == ',') {
        ++i_;
        skip_space();
        // A comma commits to another item, so a trailing one fails here for } and in value() for
        // ].
        if (stack.back() == '{' && !key(stack, out)) return fail(out);
        if (!value(stack, out)) return fail(out);
      } else if ((c == '}' && stack.back() == '{') || (c == ']' && stack.back() == '[')) {
        ++i_;
        stack.pop_back();
      } else {
        return fail(out, "expecting ',' or the container's end");
      }
    }
  }

 private:
  Outline fail(Outline& out, const char* why = nullptr) {
    out.valid = false;
    // Members found before the error are dropped, while is_object and values keep what they had
    // reached.
    out.members.clear();
    out.error = std::string(why != nullptr ? why : why_) + " at byte " + std::to_string(i_);
    return out;
  }

  void skip_space() {
    while (i_ < n_ && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // An object's key and its colon; the value follows.
  bool key(std::vector<char>& stack, Outline& out) {
    if (i_ >= n_ || s_[i_] != '"') return refuse("expecting a key in double quotes");
    const std::size_t begin = i_;
    if (!string()) return false;
    // Depth 1 under an object means the outermost one; deeper keys are checked but not recorded.
    // Repeated keys each get an entry.
    if (stack.size() == 1) {
      out.members.push_back({begin, i_, 0, 0});
      member_open_ = true;
    }
    skip_space();
    if (i_ >= n_ || s_[i_] != ':') return refuse("expecting ':'");
    ++i_;
    skip_space();
    if (stack.size() == 1) out.members.back().value_begin = i_;
    return true;
  }

  // One value; a container is opened (its first member's key read), or a scalar read whole. The
  // caller's loop reads on from there.
  bool value(std::vector<char>& stack, Outline& out) {
    for (;;) {
      if (i_ >= n_) return refuse("expecting a value");
      const char c = s_[i_];
      // Containers count as well as scalars, but keys do not: [1,{"a":2}] gives 4.
      ++out.values;
      if (c == '{' || c == '[') {
        // Tested before the push, so exactly kMaxDepth containers may be open, and even an empty
        // one beyond that is refused.
        if (stack.size() >= kMaxDepth) return refuse("nested too deep");
        if (stack.empty() && c == '{') out.is_object = true;
        stack.push_back(c);
        ++i_;
        skip_space();
        if (i_ < n_ && s_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
          stack.pop_back();
          return true;
        }
        if (c == '{') {
          if (!key(stack, out)) return false;
        }
        continue;  // the container's first value
      }
      if (c == '"') return string();
      if (c == '-' || (c >= '0' && c <= '9')) return number();
      return literal();
    }
  }

  // Matches a prefix only: "trueish" is read as true, and the caller then refuses the "i".
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool literal() {
    if (word("true") || word("false") || word("null") || word("NaN") || word("Infinity")) return true;
    return refuse("expecting a value");
  }

  bool digits() {
    const std::size_t begin = i_;
    while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > begin;
  }

  bool number() {
    if (s_[i_] == '-') {
      ++i_;
      if (word("Infinity")) return true;
    }
    // A leading zero stands alone, so 01 is read as 0 and the 1 is left for the caller to refuse.
    if (i_ < n_ && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return refuse("expecting a value");
    }
    // What follows a bad fraction or exponent is left to the caller, as Python reads "1." as 1 then
    // refuses the dot.
    if (i_ + 1 < n_ && s_[i_] == '.' && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') {
      ++i_;
      digits();
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      std::size_t at = i_ + 1;
      if (at < n_ && (s_[at] == '+' || s_[at] == '-')) ++at;
      if (at < n_ && s_[at] >= '0' && s_[at] <= '9') {
        i_ = at;
        digits();
      }
    }
    return true;
  }

  static bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  static bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

  // One UTF-8 character from i_ (its first byte 0x80 or above), as Python decodes it.
  bool utf8() {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    const unsigned char lead = at(0);
    std::size_t size = 0;
    // Bounds for the second byte, narrowed below for some leads to exclude overlong forms and code
    // points above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      size = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // a surrogate's bytes, which Python's UTF-8 decoder refuses
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      size = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return refuse("a byte that is not UTF-8");
    }
    // Must precede the reads through at(), which do no bounds check.
    if (i_ + size > n_) return refuse("a byte that is not UTF-8");
    if (at(1) < low || at(1) > high) return refuse("a byte that is not UTF-8");
    for (std::size_t k = 2; k < size; ++k)
      if (!continuation(at(k))) return refuse("a byte that is not UTF-8");
    i_ += size;
    return true;
  }

  bool string() {
    ++i_;  // the opening quote
    for (;;) {
      // The plain run of characters, most of a long text.
      while (i_ < n_) {
        const unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++i_;
      }
      if (i_ >= n_) return refuse("unterminated string");
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return refuse("a control character in a string");
      if (c >= 0x80) {
        if (!utf8()) return false;
        continue;
      }
      // An escape.
      if (i_ + 1 >= n_) return refuse("unterminated string");
      const char e = s_[i_ + 1];
      if (e == 'u') {
        // Only the four hex digits are checked; surrogate escapes need not be paired.
        if (i_ + 6 > n_ || !hex(s_[i_ + 2]) || !hex(s_[i_ + 3]) || !hex(s_[i_ + 4]) || !hex(s_[i_ + 5]))
          return refuse("an invalid \\u escape");
        i_ += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        i_ += 2;
      } else {
        return refuse("an invalid escape");
      }
    }
  }

  // Keeps the pointer, not a copy, so pass string literals. The cursor stays put, which gives
  // fail() its byte position.
  bool refuse(const char* why) {
    why_ = why;
    return false;
  }

  std::string_view s_;
  std::size_t n_;
  std::size_t i_ = 0;
  const char* why_ = "invalid JSON";
  bool member_open_ = false;
};

}  // namespace

Outline outline(std::string_view text) { return Reader(text).run(); }

}  // namespace ovix::json_outline
