#pragma once
// Content checksums: the MD5 digests of row texts, read as unsigned 128-bit numbers and summed
// modulo 2^128.
#include <array>
#include <cstdint>
#include <span>
#include <string>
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

// The interpreter's text of a float (its repr): shortest round-trip digits, positional notation
// for decimal exponents from -4 to 15 with at least one decimal, scientific notation otherwise.
void append_python_float(std::string& out, double value);

// md5_sum over the rows of a row-major matrix, each row's text being its values' interpreter texts
// joined by "|". n_cols must be at least 1 and divide the matrix size.
U128 md5_sum_rows(std::span<const double> matrix, std::size_t n_cols);
U128 md5_sum_rows(std::span<const int64_t> matrix, std::size_t n_cols);

// One column of a frame for row formation: numbers written by the rules above, or ready texts.
struct TextColumn {
  std::span<const double> floats;
  std::span<const int64_t> integers;
  std::span<const std::string_view> texts;
  enum class Kind { floating, integer, text } kind = Kind::text;
};

// md5_sum over n_rows rows, row r's text being the columns' texts of row r joined by "|".
// Every column must hold n_rows values; at least one column is required.
U128 md5_sum_column_rows(std::span<const TextColumn> columns, std::size_t n_rows);

}  // namespace ovix::checksum
