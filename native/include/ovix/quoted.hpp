#pragma once
// Quoted texts and names of the condition and rule parsers.
#include <cstddef>
#include <string>
#include <string_view>

namespace ovix {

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
