#pragma once
// Groups of equal rows over a set of columns, found in one hashing pass and one grouping pass.
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "ovix/checksum.hpp"

namespace ovix::duplicates {

// Rows are compared on the columns' values, not on their texts: floats compare numerically with
// every NaN equal to every other and -0.0 equal to 0.0, integers by value, texts byte for byte.
// A missing value is therefore a value like any other and groups with the other missing values.
using Column = checksum::TextColumn;

struct Grouping {
  // Group number of every row; groups are numbered 0, 1, ... in the order of their first row.
  std::vector<int64_t> group;
  // Number of rows of every group.
  std::vector<int64_t> sizes;
};

// Every column must hold n_rows values; at least one column is required.
Grouping group_equal_rows(std::span<const Column> columns, std::size_t n_rows);

// Number of distinct values of every column, values compared as for grouping (a missing value is one
// value of its own). Columns are counted independently, several at a time, each over its own length.
std::vector<int64_t> count_distinct(std::span<const Column> columns);

// The same counts, each column's stopped at `limit` (at least 1): min(distinct values, limit). A
// column with that many values is usually found so within its first rows; ranges of rows are read
// on every core.
std::vector<int64_t> count_distinct_up_to(std::span<const Column> columns, int64_t limit);

// A text as the coder reads it: `length` characters of `width` bytes each (1, 2 or 4) from `data`.
// Two texts are equal when their widths and their bytes are, so each text must come in one width
// only, as in a form where the width is the narrowest that holds every character. A null `data` is a
// missing value.
struct TextUnits {
  const void* data = nullptr;
  std::size_t length = 0;
  int width = 1;
  std::string_view bytes() const {
    return {static_cast<const char*>(data), length * static_cast<std::size_t>(width)};
  }
  bool operator==(const TextUnits& other) const { return width == other.width && bytes() == other.bytes(); }
};

// Fills `texts` with the texts of the rows from `first_row` on, one per entry. Called from several
// threads at once, without the interpreter's lock where the texts are another language's objects.
using TextReader = std::function<void(std::size_t first_row, std::span<TextUnits> texts)>;

// Codes of texts in the order of their first appearance (as the frame library's factorize numbers
// them), fed a chunk at a time so that a long column needs no view of every text at once. A missing
// text gets -1. The table grows with the texts found, so a column of few values stays in cache
// however many rows it has.
class TextCoder {
 public:
  // Codes of the chunk's texts, written to `codes` (one per text). The texts of the groups this call
  // opens (those numbered from groups() before the call) must stay readable for the coder's life;
  // the others only for this call.
  void add(std::span<const TextUnits> texts, std::span<int64_t> codes);
  std::size_t groups() const { return sizes_.size(); }
  // Number of texts of every group.
  const std::vector<int64_t>& sizes() const { return sizes_; }

 private:
  friend std::vector<int64_t> code_texts(std::span<int64_t> codes, const TextReader& read, std::size_t most_threads);
  // The group of a text of that hash, opened (with no text counted) when none holds it yet.
  int64_t group_of(uint64_t hash, const TextUnits& text);
  std::vector<int64_t> slots_ = std::vector<int64_t>(64, -1);
  std::vector<uint64_t> hashes_;
  std::vector<TextUnits> leaders_;
  std::vector<int64_t> sizes_;
};

// The codes (written to `codes`, one per row) and the group sizes that one TextCoder fed every row in
// order gives, worked out in blocks of rows on the cores: each block is coded on its own, and the
// blocks' groups are then joined in row order, so the numbering is the same on any number of cores.
// Every text read must stay readable until the call returns. A row's code is written only after `read`
// has been called for it, so the reader may read the rows from the memory of `codes`. Runs on up to
// `most_threads` threads (0: the cores the process may use).
std::vector<int64_t> code_texts(std::span<int64_t> codes, const TextReader& read, std::size_t most_threads = 0);

// Whether a text holds a code point from U+D800 to U+DFFF, which UTF-8 cannot write.
bool holds_lone_surrogate(const TextUnits& text);

}  // namespace ovix::duplicates
