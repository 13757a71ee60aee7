#include "ovix/duplicates.hpp"
#include "ovix/parallel.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

namespace ovix::duplicates {
namespace {

constexpr uint64_t kSeed = 0x9e3779b97f4a7c15ULL;

// A strong 64-bit finaliser: small differences in a value spread over every bit of the hash.
inline uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

inline uint64_t combine(uint64_t seed, uint64_t value) { return mix(seed ^ (value + kSeed + (seed << 6) + (seed >> 2))); }

// The bits that stand for a float's value: one pattern for every NaN and for both zeros.
inline uint64_t float_key(double value) {
  if (std::isnan(value)) return 0x7ff8000000000000ULL;
  if (value == 0.0) return 0;
  return std::bit_cast<uint64_t>(value);
}

inline uint64_t text_hash(std::string_view text) {
  uint64_t h = mix(text.size() + kSeed);
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    h = mix(h ^ word) * 0x100000001b3ULL;
  }
  uint64_t tail = 0;
  if (i < text.size()) std::memcpy(&tail, text.data() + i, text.size() - i);
  return mix(h ^ tail);
}

std::size_t column_size(const Column& column) {
  switch (column.kind) {
    case Column::Kind::floating: return column.floats.size();
    case Column::Kind::integer: return column.integers.size();
    case Column::Kind::text: return column.texts.size();
  }
  return 0;
}

// Column by column over a slice of rows, so each column is read front to back.
void hash_rows(std::span<const Column> columns, std::span<uint64_t> hashes, std::size_t begin, std::size_t end) {
  std::fill(hashes.begin() + static_cast<std::ptrdiff_t>(begin), hashes.begin() + static_cast<std::ptrdiff_t>(end), kSeed);
  for (const Column& column : columns) {
    switch (column.kind) {
      case Column::Kind::floating:
        for (std::size_t r = begin; r < end; ++r) hashes[r] = combine(hashes[r], float_key(column.floats[r]));
        break;
      case Column::Kind::integer:
        for (std::size_t r = begin; r < end; ++r) hashes[r] = combine(hashes[r], static_cast<uint64_t>(column.integers[r]));
        break;
      case Column::Kind::text:
        for (std::size_t r = begin; r < end; ++r) hashes[r] = combine(hashes[r], text_hash(column.texts[r]));
        break;
    }
  }
}

bool rows_equal(std::span<const Column> columns, std::size_t a, std::size_t b) {
  for (const Column& column : columns) {
    switch (column.kind) {
      case Column::Kind::floating:
        if (float_key(column.floats[a]) != float_key(column.floats[b])) return false;
        break;
      case Column::Kind::integer:
        if (column.integers[a] != column.integers[b]) return false;
        break;
      case Column::Kind::text:
        if (column.texts[a] != column.texts[b]) return false;
        break;
    }
  }
  return true;
}

uint64_t value_hash(const Column& column, std::size_t r) {
  switch (column.kind) {
    case Column::Kind::floating: return mix(float_key(column.floats[r]) + kSeed);
    case Column::Kind::integer: return mix(static_cast<uint64_t>(column.integers[r]) + kSeed);
    case Column::Kind::text: return text_hash(column.texts[r]);
  }
  return 0;
}

// The first row of every distinct value of a column met so far, in a table that grows with them.
class DistinctRows {
 public:
  explicit DistinctRows(const Column& column) : column_(column), slots_(64, kEmpty) {}
  // Whether the value of row r is new; its row is then kept.
  bool add(std::size_t r) {
    if (!insert(slots_, r, true)) return false;
    rows_.push_back(static_cast<int64_t>(r));
    if (rows_.size() * 2 > slots_.size()) {
      std::vector<int64_t> grown(slots_.size() * 2, kEmpty);
      for (const int64_t held : rows_) insert(grown, static_cast<std::size_t>(held), false);
      slots_.swap(grown);
    }
    return true;
  }
  const std::vector<int64_t>& rows() const { return rows_; }

 private:
  static constexpr int64_t kEmpty = -1;
  bool insert(std::vector<int64_t>& table, std::size_t r, bool compare) const {
    const std::size_t mask = table.size() - 1;
    std::size_t slot = value_hash(column_, r) & mask;
    while (true) {
      const int64_t held = table[slot];
      if (held == kEmpty) {
        table[slot] = static_cast<int64_t>(r);
        return true;
      }
      if (compare && rows_equal(std::span<const Column>(&column_, 1), static_cast<std::size_t>(held), r)) return false;
      slot = (slot + 1) & mask;
    }
  }
  const Column& column_;
  std::vector<int64_t> slots_;
  std::vector<int64_t> rows_;
};

// Distinct values of one column in a table of first rows that grows with the values found, so a
// column of few values stays in a small, cache-resident table however many rows it has.
int64_t count_column(const Column& column) {
  DistinctRows distinct(column);
  const std::size_t n_rows = column_size(column);
  for (std::size_t r = 0; r < n_rows; ++r) distinct.add(r);
  return static_cast<int64_t>(distinct.rows().size());
}

}  // namespace

std::vector<int64_t> count_distinct_up_to(std::span<const Column> columns, int64_t limit) {
  if (limit < 1) throw invalid_argument("the limit must be at least 1");
  const auto cap = static_cast<std::size_t>(limit);
  // Ranges of rows are counted apart, each stopping at the limit, and then merged by column: a column
  // of many values stops early on every range, one of few values is read once on every core.
  constexpr std::size_t kRowsPerRange = std::size_t{1} << 17;
  struct Range {
    std::size_t column, begin, end;
    std::vector<int64_t> rows;
    bool full = false;
  };
  std::vector<Range> ranges;
  std::size_t total_rows = 0;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const std::size_t n = column_size(columns[c]);
    total_rows += n;
    for (std::size_t begin = 0; begin < n; begin += kRowsPerRange)
      ranges.push_back({c, begin, std::min(n, begin + kRowsPerRange), {}, false});
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < ranges.size(); i = next++) {
      Range& range = ranges[i];
      DistinctRows distinct(columns[range.column]);
      for (std::size_t r = range.begin; r < range.end && distinct.rows().size() < cap; ++r) distinct.add(r);
      range.full = distinct.rows().size() >= cap;
      range.rows = distinct.rows();
    }
  };
  const std::size_t threads =
      std::min<std::size_t>({parallel::hardware_threads(), ranges.size(), std::max<std::size_t>(1, total_rows >> 16)});
  parallel::on_threads(threads, [&](std::size_t) { work(); });
  std::vector<int64_t> counts(columns.size(), 0);
  std::size_t i = 0;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    DistinctRows merged(columns[c]);
    bool full = false;
    for (; i < ranges.size() && ranges[i].column == c; ++i) {
      full = full || ranges[i].full;
      for (std::size_t k = 0; !full && k < ranges[i].rows.size(); ++k) {
        merged.add(static_cast<std::size_t>(ranges[i].rows[k]));
        full = merged.rows().size() >= cap;
      }
    }
    counts[c] = full ? limit : static_cast<int64_t>(merged.rows().size());
  }
  return counts;
}

std::vector<int64_t> count_distinct(std::span<const Column> columns) {
  std::size_t total_rows = 0;
  for (const Column& column : columns) total_rows += column_size(column);
  std::vector<int64_t> counts(columns.size(), 0);
  const std::size_t threads = total_rows < (1 << 16) ? 1 : std::min<std::size_t>({parallel::hardware_threads(), 4, columns.size()});
  // Each worker takes the next column not yet counted and writes only that column's count.
  parallel::share_out(columns.size(), threads, [&](std::size_t c) { counts[c] = count_column(columns[c]); });
  return counts;
}

Grouping group_equal_rows(std::span<const Column> columns, std::size_t n_rows) {
  if (columns.empty()) throw invalid_argument("at least one column is required");
  for (const Column& column : columns)
    if (column_size(column) != n_rows) throw invalid_argument("every column must hold one value per row");

  std::vector<uint64_t> hashes(n_rows);
  {
    // Hashing is the bulk of the work and each thread writes only its own rows.
    constexpr std::size_t min_rows_per_thread = 1 << 16;
    const std::size_t threads =
        std::min<std::size_t>({parallel::hardware_threads(), 4, std::max<std::size_t>(1, n_rows / min_rows_per_thread)});
    parallel::share_out(threads, threads, [&](std::size_t t) {
      hash_rows(columns, hashes, n_rows * t / threads, n_rows * (t + 1) / threads);
    });
  }

  // Open addressing keyed by the row hash; a slot holds a group whose first row is compared in full,
  // so two different rows with the same hash never share a group.
  std::size_t capacity = 16;
  while (capacity < 2 * n_rows) capacity <<= 1;
  const std::size_t mask = capacity - 1;
  constexpr int64_t kEmpty = -1;
  std::vector<int64_t> slots(capacity, kEmpty);
  std::vector<int64_t> first_row;
  Grouping out;
  out.group.resize(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    std::size_t slot = hashes[r] & mask;
    while (true) {
      const int64_t g = slots[slot];
      if (g == kEmpty) {
        const auto fresh = static_cast<int64_t>(out.sizes.size());
        slots[slot] = fresh;
        first_row.push_back(static_cast<int64_t>(r));
        out.sizes.push_back(1);
        out.group[r] = fresh;
        break;
      }
      const auto leader = static_cast<std::size_t>(first_row[static_cast<std::size_t>(g)]);
      if (hashes[leader] == hashes[r] && rows_equal(columns, leader, r)) {
        ++out.sizes[static_cast<std::size_t>(g)];
        out.group[r] = g;
        break;
      }
      slot = (slot + 1) & mask;
    }
  }
  return out;
}

namespace {

uint64_t units_hash(const TextUnits& text) {
  const uint64_t hash = text_hash(text.bytes());
  return text.width == 1 ? hash : combine(hash, static_cast<uint64_t>(text.width));
}

}  // namespace

int64_t TextCoder::group_of(uint64_t hash, const TextUnits& text) {
  std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash & mask;
  for (int64_t held = slots_[slot]; held >= 0; held = slots_[slot]) {
    const auto g = static_cast<std::size_t>(held);
    if (hashes_[g] == hash && leaders_[g] == text) return held;
    slot = (slot + 1) & mask;
  }
  const auto fresh = static_cast<int64_t>(leaders_.size());
  slots_[slot] = fresh;
  hashes_.push_back(hash);
  leaders_.push_back(text);
  sizes_.push_back(0);
  if (leaders_.size() * 2 > slots_.size()) {
    // At most half full; the groups held are distinct, so they move without comparing.
    std::vector<int64_t> grown(slots_.size() * 2, -1);
    mask = grown.size() - 1;
    for (std::size_t g = 0; g < leaders_.size(); ++g) {
      slot = hashes_[g] & mask;
      while (grown[slot] >= 0) slot = (slot + 1) & mask;
      grown[slot] = static_cast<int64_t>(g);
    }
    slots_.swap(grown);
  }
  return fresh;
}

void TextCoder::add(std::span<const TextUnits> texts, std::span<int64_t> codes) {
  if (codes.size() != texts.size()) throw invalid_argument("codes: expected one code per text");
  // A column read from a columnar file repeats one text object for every row of that value: a text
  // at the same memory as one met shortly before is that text, and needs no hashing again.
  struct Recent {
    TextUnits text;
    int64_t group = -1;
  };
  std::array<Recent, 256> recent{};
  for (std::size_t r = 0; r < texts.size(); ++r) {
    const TextUnits& text = texts[r];
    if (text.data == nullptr) {
      codes[r] = -1;
      continue;
    }
    Recent& seen = recent[(reinterpret_cast<std::uintptr_t>(text.data) >> 4) % recent.size()];
    if (seen.text.data != text.data || seen.text.length != text.length || seen.text.width != text.width)
      seen = {text, group_of(units_hash(text), text)};
    ++sizes_[static_cast<std::size_t>(seen.group)];
    codes[r] = seen.group;
  }
}

std::vector<int64_t> code_texts(std::span<int64_t> codes, const TextReader& read, std::size_t most_threads) {
  constexpr std::size_t kBlockRows = 1 << 16, kChunkRows = 1 << 14;
  const std::size_t n_rows = codes.size();
  const std::size_t threads =
      std::clamp<std::size_t>(n_rows / kBlockRows, 1, most_threads == 0 ? parallel::hardware_threads() : most_threads);
  // Two blocks a thread, so that a thread slowed by a busy machine leaves part of its share to the others.
  const std::size_t blocks = threads == 1 ? 1 : std::min(n_rows / kBlockRows, 2 * threads);
  const auto start = [&](std::size_t block) { return n_rows * block / blocks; };
  std::vector<TextCoder> coders(blocks);
  parallel::share_out(blocks, threads, [&](std::size_t block) {
    std::vector<TextUnits> texts(std::min(kChunkRows, start(block + 1) - start(block)));
    for (std::size_t first = start(block); first < start(block + 1); first += kChunkRows) {
      const std::span<TextUnits> chunk(texts.data(), std::min(kChunkRows, start(block + 1) - first));
      read(first, chunk);
      coders[block].add(chunk, codes.subspan(first, chunk.size()));
    }
  });
  if (blocks == 1) return coders.front().sizes();

  // The blocks' groups one after the other, in the order of their first rows. Each group's earliest
  // group of the same text is found by threads that each own a share of the hashes (a column of
  // mostly distinct texts has about as many groups as rows, so this is split too).
  std::vector<std::size_t> offset(blocks + 1, 0);
  for (std::size_t block = 0; block < blocks; ++block) offset[block + 1] = offset[block] + coders[block].groups();
  std::vector<std::size_t> earliest(offset.back());
  const auto owner = [&](uint64_t hash) { return static_cast<std::size_t>(((hash >> 32) * threads) >> 32); };
  parallel::share_out(threads, threads, [&](std::size_t share) {
    TextCoder seen;
    std::vector<std::size_t> first_of;  // the group each of seen's groups first stood for
    for (std::size_t block = 0; block < blocks; ++block) {
      const TextCoder& coder = coders[block];
      for (std::size_t g = 0; g < coder.groups(); ++g) {
        if (owner(coder.hashes_[g]) != share) continue;
        const auto known = static_cast<std::size_t>(seen.group_of(coder.hashes_[g], coder.leaders_[g]));
        if (known == first_of.size()) first_of.push_back(offset[block] + g);
        earliest[offset[block] + g] = first_of[known];
      }
    }
  });
  // Numbered in that order, a group joins the number of its earliest group, which comes before it.
  std::vector<int64_t> number(offset.back()), sizes;
  for (std::size_t block = 0; block < blocks; ++block) {
    for (std::size_t g = 0; g < coders[block].groups(); ++g) {
      const std::size_t flat = offset[block] + g;
      if (earliest[flat] == flat) {
        number[flat] = static_cast<int64_t>(sizes.size());
        sizes.push_back(0);
      } else {
        number[flat] = number[earliest[flat]];
      }
      sizes[static_cast<std::size_t>(number[flat])] += coders[block].sizes_[g];
    }
  }
  // The first block's groups keep their numbers.
  parallel::share_out(blocks - 1, threads, [&](std::size_t k) {
    const int64_t* to = number.data() + offset[k + 1];
    for (std::size_t r = start(k + 1); r < start(k + 2); ++r)
      if (codes[r] >= 0) codes[r] = to[codes[r]];
  });
  return sizes;
}

bool holds_lone_surrogate(const TextUnits& text) {
  const auto any_surrogate = [&](const auto* units) {
    return std::any_of(units, units + text.length, [](uint32_t c) { return c >= 0xd800 && c < 0xe000; });
  };
  if (text.width == 2) return any_surrogate(static_cast<const uint16_t*>(text.data));
  if (text.width == 4) return any_surrogate(static_cast<const uint32_t*>(text.data));
  return false;
}

}  // namespace ovix::duplicates
