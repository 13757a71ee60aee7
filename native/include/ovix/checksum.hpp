#pragma once
// Content checksums: the MD5 digests of row texts, read as unsigned 128-bit numbers and summed
// modulo 2^128.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "ovix/core.hpp"

namespace ovix::checksum {

std::array<uint8_t, 16> md5(std::string_view data);

// A 128-bit unsigned number as two halves.
struct U128 {
  uint64_t high = 0;
  uint64_t low = 0;
};

// Sum of md5(text) over all texts, each digest read with its first byte most significant, modulo 2^128.
U128 md5_sum(std::span<const std::string_view> texts);

}  // namespace ovix::checksum
