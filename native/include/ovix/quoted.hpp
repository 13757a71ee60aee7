#pragma once
// What the condition and rule parsers share: quoted texts and names, and the size of what they accept.
#include <cstddef>
#include <string>
#include <string_view>

namespace ovix {

// Text as an error message shows it: a NUL byte would end the message where it stands, so it is
// written \x00.
inline std::string without_nul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\0') {
      out += "\\x00";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// How many bytes of a condition or rule an error message quotes.
inline constexpr std::size_t shown_length = 200;

// How many bytes of a column name or text an error message shows.
inline constexpr std::size_t shown_name_length = 80;

// Columns, constants and operators one condition or rule may hold: evaluation keeps a block of
// values per node, and both come from files and suites that anyone can write.
inline constexpr std::size_t max_expression_nodes = 10000;

// Text between `quote`s as an error message shows it; one longer than `limit` bytes is cut at a
// character boundary before the closing quote, and its length in characters given after it.
inline std::string shown_between(std::string_view text, std::size_t limit, char quote) {
  if (text.size() <= limit) return quote + without_nul(text) + quote;
  // UTF-8 continuation bytes are 10xxxxxx: the excerpt never ends inside a character, and they
  // are not counted as characters of their own.
  const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  std::size_t cut = limit;
  while (cut > 0 && continuation(cut)) --cut;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) characters += continuation(i) ? 0 : 1;
  return quote + without_nul(text.substr(0, cut)) + "..." + quote + " (" + std::to_string(characters) + " characters)";
}

// A condition or rule between double quotes, as an error message shows it.
inline std::string shown_quoted(std::string_view text) { return shown_between(text, shown_length, '"'); }

// Reads from `pos` (just after the opening quote) up to the closing quote into `out` and moves
// `pos` past it; false when the text ends first. A backslash escapes the quote or a backslash;
// with `host_escapes` it also escapes the other quote and writes \n, \t and \r as the host
// language does. Any other backslash pair is kept as written.
inline bool read_quoted(std::string_view text, std::size_t& pos, char quote, bool host_escapes, std::string& out) {
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '\\' && pos + 1 < text.size()) {
      const char next = text[pos + 1];
      if (next == quote || next == '\\' || (host_escapes && (next == '\'' || next == '"'))) {
        out.push_back(next);
      } else if (host_escapes && (next == 'n' || next == 't' || next == 'r')) {
        out.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : '\r');
      } else if (host_escapes) {
        out.push_back('\\');
        out.push_back(next);
      } else {
        // Outside the host's escapes a lone backslash is kept and the next character read on its own.
        out.push_back(c);
        ++pos;
        continue;
      }
      pos += 2;
    } else if (c == quote) {
      ++pos;
      return true;
    } else {
      out.push_back(c);
      ++pos;
    }
  }
  return false;
}

}  // namespace ovix
