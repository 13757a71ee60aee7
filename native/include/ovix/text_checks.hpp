#pragma once
// Checks over the entries of a text column, each entry given as a UTF-8 view. An entry that is
// missing or not text is the caller's business: the kernels see text only.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ovix/core.hpp"

namespace ovix::text {

// The index (0..8) of the first date format the text fits, or -1. The formats, in order:
// %Y-%m-%d, %d/%m/%Y, %m/%d/%Y, %d-%m-%Y, %Y.%m.%d, %B %d, %Y, %d %b %Y, %Y%m%d, %d/%m/%y.
// %Y is four digits, %y two; %m and %d take two digits where the rest still fits, else one
// (%d also a blank and one digit); %B and %b are English month names in any case; a blank
// matches one or more whitespace characters; the date must exist in the calendar.
int date_format_index(std::string_view text);
void date_format_indices(std::span<const std::string_view> texts, std::span<int8_t> out);

// Letter-case classes of a code point outside ASCII, as the caller's character database says.
enum CaseBits : uint8_t { case_upper = 1, case_lower = 2, case_title = 4 };
using CaseOf = uint8_t (*)(char32_t);

// Whether every text is upper case and whether every text is lower case; a text is upper case
// when it has a cased letter and no lower-case or title-case one (lower case likewise).
struct CaseSummary {
  bool all_upper = true;
  bool all_lower = true;
};
CaseSummary case_summary(std::span<const std::string_view> texts, CaseOf case_of);

// For every separator (a code point other than ASCII letters and digits): how many texts hold
// it at least once. Pairs in order of first appearance.
struct SeparatorCount {
  char32_t separator;
  std::size_t texts;
};
std::vector<SeparatorCount> separator_counts(std::span<const std::string_view> texts);

// 32 hexadecimal digits once "urn:" and then "uuid:" are removed everywhere, braces stripped
// from both ends and hyphens removed.
bool is_uuid_text(std::string_view text);
// ^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+$ where $ also accepts one final line break.
bool is_email(std::string_view text);

// True when no two texts are equal.
bool all_distinct(std::span<const std::string_view> texts);
// True when every value is finite and whole and no two are equal.
bool whole_and_distinct(std::span<const double> values);

// The text read as a decimal floating-point number, surrounding ASCII whitespace allowed, or
// false when it is not one in the plain forms (digits, sign, point, exponent, inf, nan).
bool parse_plain_float(std::string_view text, double& value);

}  // namespace ovix::text
