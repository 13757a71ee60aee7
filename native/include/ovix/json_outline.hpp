#pragma once
// The outline of a JSON text: whether it is one JSON value as Python's json module reads it, and, for
// an object, where each of its own members' keys and values lie. Read without building any value, so
// that a large text is checked without the interpreter.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ovix::json_outline {

// Byte offsets into the text: a member's key (its quotes included) and its value.
struct Member {
  std::size_t key_begin, key_end, value_begin, value_end;
};

struct Outline {
  bool valid = false;
  bool is_object = false;
  std::vector<Member> members;  // the top object's own members, in their order
  std::size_t values = 0;       // every value in it, the containers' own included: what decoding it costs
  std::string error;            // why the text is not JSON, with where
};

// Arrays and objects nested deeper than this are refused, as Python's reader refuses them.
inline constexpr std::size_t kMaxDepth = 900;

Outline outline(std::string_view text);

}  // namespace ovix::json_outline
