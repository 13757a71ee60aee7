// Checks over the entries of a text column (see text_checks.hpp).
#include "ovix/text_checks.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <unordered_map>

namespace ovix::text {
namespace {

// ------------------------------------------------------------------ UTF-8

// The code point starting at text[i]; advances i. The views come from valid UTF-8.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // i must be below text.size() on entry.
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) {
    ++i;
    return byte;
  }
  int extra = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
  // The shift drops the length marker of the lead byte. For C3 A9, extra is 1, C3 & 1F leaves 3,
  // and (3 << 6) | 29 gives E9.
  char32_t cp = byte & (0x3F >> extra);
  ++i;
  for (int k = 0; k < extra && i < text.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return cp;
}

// Setting bit 0x20 folds upper case onto lower case; the neighbours '@' and '[' become 0x60 and
// 0x7B, just outside 'a' to 'z'.
bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The interpreter's str.isspace() for ASCII (tab to carriage return, the four separators, space).
bool is_space(char c) { return (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F) || c == ' '; }

// ------------------------------------------------------------------ dates

struct Date {
  // Zero marks a part that no directive has filled, which exists() rejects.
  int year = 0, month = 0, day = 0;
};

// Kept in lower case for equal_ignoring_case and in calendar order, since the index plus one
// becomes the month number.
constexpr std::array<std::string_view, 12> month_names = {"january", "february", "march",     "april",
                                                          "may",     "june",     "july",      "august",
                                                          "september", "october", "november", "december"};

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool exists(const Date& d) {
  static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month range has to be checked before it indexes days.
  if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1) return false;
  return d.day <= days[d.month - 1] + (d.month == 2 && leap(d.year) ? 1 : 0);
}

// Folds only ASCII letters of text, so lower_word must already be lower case. at must not exceed
// text.size(), or the subtraction wraps.
bool equal_ignoring_case(std::string_view text, std::size_t at, std::string_view lower_word) {
  if (text.size() - at < lower_word.size()) return false;
  for (std::size_t k = 0; k < lower_word.size(); ++k) {
    char c = text[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower_word[k]) return false;
  }
  return true;
}

// Matches format[f..] against text[t..], filling d; backtracks over the widths of %m and %d.
bool match(std::string_view format, std::size_t f, std::string_view text, std::size_t t, Date d) {
  // d is passed by value, so a failed attempt leaves the caller's date untouched. Impossible dates
  // such as 31 April fail only here, which lets callers try another reading.
  if (f == format.size()) return t == text.size() && exists(d);
  const char c = format[f];
  if (c == ' ') {
    std::size_t end = t;
    while (end < text.size() && is_space(text[end])) ++end;
    if (end == t) return false;
    // The blank takes every whitespace character; nothing after it starts with one.
    return match(format, f + 1, text, end, d);
  }
  if (c != '%') return t < text.size() && text[t] == c && match(format, f + 1, text, t + 1, d);
  // Relies on each '%' in a format being followed by a directive letter.
  const char directive = format[f + 1];
  const std::size_t next = f + 2;
  const std::size_t left = text.size() - t;
  switch (directive) {
    case 'Y': {
      if (left < 4 || !is_digit(text[t]) || !is_digit(text[t + 1]) || !is_digit(text[t + 2]) || !is_digit(text[t + 3]))
        return false;
      d.year = (text[t] - '0') * 1000 + (text[t + 1] - '0') * 100 + (text[t + 2] - '0') * 10 + (text[t + 3] - '0');
      return match(format, next, text, t + 4, d);
    }
    case 'y': {
      if (left < 2 || !is_digit(text[t]) || !is_digit(text[t + 1])) return false;
      const int yy = (text[t] - '0') * 10 + (text[t + 1] - '0');
      // 68 becomes 2068 and 69 becomes 1969.
      d.year = yy < 69 ? 2000 + yy : 1900 + yy;
      return match(format, next, text, t + 2, d);
    }
    case 'm':
    case 'd': {
      const int high = directive == 'm' ? 12 : 31;
      int* field = directive == 'm' ? &d.month : &d.day;
      // Two digits first: 10..high or 01..09.
      if (left >= 2 && is_digit(text[t]) && is_digit(text[t + 1])) {
        const int value = (text[t] - '0') * 10 + (text[t + 1] - '0');
        if (value >= 1 && value <= high) {
          Date two = d;
          *(directive == 'm' ? &two.month : &two.day) = value;
          // The rest must match before two digits are accepted. With "%Y%m%d", "2023110" first
          // reads month 11, fails on the day "0", and then succeeds as month 1, day 10.
          if (match(format, next, text, t + 2, two)) return true;
        }
      }
      // A day may be padded with a blank, as in " 5/03/2024"; a month may not.
      if (directive == 'd' && left >= 2 && text[t] == ' ' && is_digit(text[t + 1]) && text[t + 1] != '0') {
        Date blank = d;
        blank.day = text[t + 1] - '0';
        if (match(format, next, text, t + 2, blank)) return true;
      }
      // A lone 0 is refused, and so is "00", which the two-digit branch has already turned down.
      if (left >= 1 && is_digit(text[t]) && text[t] != '0') {
        *field = text[t] - '0';
        return match(format, next, text, t + 1, d);
      }
      return false;
    }
    case 'B':
    case 'b': {
      for (std::size_t m = 0; m < month_names.size(); ++m) {
        const std::string_view name =
            directive == 'B' ? month_names[m] : month_names[m].substr(0, std::min<std::size_t>(3, month_names[m].size()));
        if (equal_ignoring_case(text, t, name)) {
          Date named = d;
          named.month = static_cast<int>(m) + 1;
          if (match(format, next, text, t + name.size(), named)) return true;
        }
      }
      return false;
    }
    default:
      return false;
  }
}

// The order is part of the result, since date_format_index returns a position in this array and
// the first match wins.
constexpr std::array<std::string_view, 9> date_formats = {"%Y-%m-%d", "%d/%m/%Y", "%m/%d/%Y", "%d-%m-%Y", "%Y.%m.%d",
                                                          "%B %d, %Y", "%d %b %Y", "%Y%m%d",  "%d/%m/%y"};

// ------------------------------------------------------------------ e-mail and identifiers

bool in_local_part(char c) { return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '+' || c == '-'; }
bool in_domain_label(char c) { return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '-'; }
bool in_domain_rest(char c) { return in_domain_label(c) || c == '.'; }

// The search resumes behind each removed part, so text joined by a removal is not examined again:
// taking "urn:" out of "uurn:rn:" leaves "urn:". part must not be empty, or the search would never
// advance.
std::string remove_all(std::string text, std::string_view part) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, from)) {
    out.append(text, from, at - from);
    from = at + part.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

// 64-bit FNV-1a followed by a final mix, so that the low bits used for the slot are well spread.
uint64_t text_hash(std::string_view text) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

bool is_hex(char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

}  // namespace

// Ambiguous texts go to the earlier format: "03/04/2024" is index 1, day first, while "04/13/2024"
// has no month 13 and falls through to index 2. The whole text must match; -1 means that no format
// does.
int date_format_index(std::string_view text) {
  for (std::size_t k = 0; k < date_formats.size(); ++k) {
    if (match(date_formats[k], 0, text, 0, Date{})) return static_cast<int>(k);
  }
  return -1;
}

void date_format_indices(std::span<const std::string_view> texts, std::span<int8_t> out) {
  if (out.size() != texts.size()) throw invalid_argument("date_format_indices: output and texts differ in length");
  // The indices run from -1 to 8, so the narrowing to int8_t loses nothing.
  for (std::size_t i = 0; i < texts.size(); ++i) out[i] = static_cast<int8_t>(date_format_index(texts[i]));
}

CaseSummary case_summary(std::span<const std::string_view> texts, CaseOf case_of) {
  CaseSummary summary;
  for (std::string_view text : texts) {
    bool upper = false, lower = false, title = false;
    for (std::size_t i = 0; i < text.size();) {
      const char32_t c = next_code_point(text, i);
      // ASCII is classified inline; case_of is called only for other code points.
      if (c < 0x80) {
        upper |= c >= 'A' && c <= 'Z';
        lower |= c >= 'a' && c <= 'z';
      } else {
        const uint8_t bits = case_of(c);
        upper |= (bits & case_upper) != 0;
        lower |= (bits & case_lower) != 0;
        title |= (bits & case_title) != 0;
      }
    }
    // A text without any cased letter, such as "123" or an empty one, clears both flags. A
    // title-case character does so too.
    summary.all_upper = summary.all_upper && upper && !lower && !title;
    summary.all_lower = summary.all_lower && lower && !upper && !title;
    // Cleared flags are never set again, so the remaining texts cannot change the outcome.
    if (!summary.all_upper && !summary.all_lower) break;
  }
  return summary;
}

// Results come in order of first appearance. position maps a separator to its index, which counts
// and last_text share, so both must grow together.
std::vector<SeparatorCount> separator_counts(std::span<const std::string_view> texts) {
  std::vector<SeparatorCount> counts;
  std::unordered_map<char32_t, std::size_t> position;
  // The text that last counted each separator, so a separator counts once per text.
  std::vector<std::size_t> last_text;
  for (std::size_t t = 0; t < texts.size(); ++t) {
    const std::string_view text = texts[t];
    for (std::size_t i = 0; i < text.size();) {
      const char32_t c = next_code_point(text, i);
      // Only ASCII letters and digits are skipped; a letter such as é is counted as a separator.
      if (c < 0x80 && is_ascii_alnum(c)) continue;
      auto [it, inserted] = position.try_emplace(c, counts.size());
      if (inserted) {
        counts.push_back({c, 0});
        // No text has this index, so the first sighting is counted below even in text 0.
        last_text.push_back(static_cast<std::size_t>(-1));
      }
      if (last_text[it->second] != t) {
        last_text[it->second] = t;
        ++counts[it->second].texts;
      }
    }
  }
  return counts;
}

bool is_uuid_text(std::string_view text) {
  // The prefixes hold the only colons a UUID text can have; without one there is nothing to remove.
  std::string hex = text.find(':') == std::string_view::npos ? std::string(text)
                                                               : remove_all(remove_all(std::string(text), "urn:"), "uuid:");
  std::size_t begin = 0, end = hex.size();
  while (begin < end && (hex[begin] == '{' || hex[begin] == '}')) ++begin;
  while (end > begin && (hex[end - 1] == '{' || hex[end - 1] == '}')) --end;
  std::size_t digits = 0;
  for (std::size_t i = begin; i < end; ++i) {
    // Hyphens are ignored wherever they stand; only the 32 hex digits decide.
    if (hex[i] == '-') continue;
    if (!is_hex(hex[i])) return false;
    ++digits;
  }
  return digits == 32;
}

bool is_email(std::string_view text) {
  // A single trailing newline is tolerated; a second one fails the final check.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::size_t i = 0;
  while (i < text.size() && in_local_part(text[i])) ++i;
  if (i == 0 || i == text.size() || text[i] != '@') return false;
  const std::size_t label = ++i;
  while (i < text.size() && in_domain_label(text[i])) ++i;
  if (i == label || i == text.size() || text[i] != '.') return false;
  const std::size_t rest = ++i;
  while (i < text.size() && in_domain_rest(text[i])) ++i;
  return i > rest && i == text.size();
}

bool all_distinct(std::span<const std::string_view> texts) {
  // Open addressing over a power-of-two table at most half full: one probe sequence per text,
  // comparing stored hashes before bytes.
  std::size_t capacity = 16;
  while (capacity < 2 * texts.size()) capacity <<= 1;
  // A power-of-two capacity lets & mask stand in for the remainder. Nine texts need at least 18
  // slots and get 32, so a probe always reaches an empty slot.
  const std::size_t mask = capacity - 1;
  struct Slot {
    uint64_t hash;
    std::size_t text;  // index + 1 of the text in the slot, 0 when empty
  };
  std::vector<Slot> slots(capacity, Slot{0, 0});
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const uint64_t h = text_hash(texts[i]);
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      Slot& slot = slots[at];
      if (slot.text == 0) {
        slot = Slot{h, i + 1};
        break;
      }
      // Slots are never emptied, so a probe meets an equal earlier text before any empty slot.
      // Texts that merely share a hash are told apart by their bytes and probing goes on.
      if (slot.hash == h && texts[slot.text - 1] == texts[i]) return false;
    }
  }
  return true;
}

bool whole_and_distinct(std::span<const double> values) {
  std::vector<double> sorted(values.begin(), values.end());
  for (double v : sorted) {
    // Infinity equals its own truncation and needs the isfinite test; NaN must be gone before the
    // sort, which relies on a consistent order.
    if (!std::isfinite(v) || std::trunc(v) != v) return false;
  }
  std::sort(sorted.begin(), sorted.end());
  // Equal values are neighbours after sorting. 0.0 and -0.0 compare equal and count as a repeat;
  // an empty span is distinct.
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

bool parse_plain_float(std::string_view text, double& value) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  if (begin == end) return false;
  std::string_view body = text.substr(begin, end - begin);
  bool negative = false;
  // from_chars takes a leading minus but no plus, so the sign is removed here and applied at the
  // end.
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // Without this test "+-1" would pass, as from_chars would accept the remaining "-1".
  if (body.empty() || body.front() == '+' || body.front() == '-') return false;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Trailing characters and out-of-range numbers are refused. value is meaningful only when true
  // is returned: "1.5kg" has already stored 1.5 by the time it fails.
  if (ec != std::errc() || ptr != body.data() + body.size()) return false;
  if (negative) value = -value;
  return true;
}

}  // namespace ovix::text
