#pragma once
// Shared vocabulary of the native core: plain C++20 over spans, no Python headers.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>

namespace ovix {

inline constexpr std::string_view core_version = "0.1.0";

// Kernels report bad input with this; the bindings turn it into ValueError.
class invalid_argument : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace ovix
