#pragma once
// Content checksums: the MD5 digests of row texts, read as unsigned 128-bit numbers and summed
// modulo 2^128.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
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

// A row's text as it is formed. Numbers are written straight into its storage, room being made
// ahead (reserve_more, then commit_to the end of what was written): a copy from a scratch buffer
// would read back what was just stored in pieces, which waits for the stores to reach the cache.
class RowText {
 public:
  void clear() { size_ = 0; }
  std::string_view view() const { return {data_.get(), size_}; }
  // Where the next characters go, with room for at least n of them.
  char* reserve_more(std::size_t n) {
    if (size_ + n > capacity_) grow(size_ + n);
    return data_.get() + size_;
  }
  void commit_to(const char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }
  void push_back(char c) {
    *reserve_more(1) = c;
    ++size_;
  }
  void append(const char* text, std::size_t n) {
    if (n == 0) return;  // an empty text before the first growth: no buffer to copy to yet
    std::memcpy(reserve_more(n), text, n);
    size_ += n;
  }
  RowText& operator+=(std::string_view text) {
    append(text.data(), text.size());
    return *this;
  }

 private:
  void grow(std::size_t needed);
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The interpreter's text of a float (its repr): shortest round-trip digits, positional notation
// for decimal exponents from -4 to 15 with at least one decimal, scientific notation otherwise.
void append_python_float(RowText& out, double value);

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

// A column whose texts its owner writes (values held in another language's objects, read in place).
// append may be called from several threads at once.
class TextWriter {
 public:
  virtual std::size_t size() const = 0;
  virtual void append(RowText& out, std::size_t row) const = 0;

 protected:
  ~TextWriter() = default;
};

// The same, column j's texts being written by writers[j] where that is not null (its TextColumn is
// then not read). writers holds one entry per column.
U128 md5_sum_column_rows(std::span<const TextColumn> columns, std::span<const TextWriter* const> writers,
                         std::size_t n_rows);

// Appends the UTF-8 form of code points of 1, 2 or 4 bytes each; a lone surrogate, which UTF-8 cannot
// hold, is written as its escape \uXXXX (lower-case hexadecimal).
void append_utf8(RowText& out, const void* data, std::size_t length, int unit_bytes);

}  // namespace ovix::checksum
