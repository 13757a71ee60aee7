/*
 * Computes MD5 digests and, for many texts or table rows, the sum of their digests taken as
 * 128-bit numbers modulo 2^128. The sum does not depend on the order of the rows, but a repeated
 * row counts each time. Table rows are first written as text with '|' between columns, into
 * buffers that are hashed in groups of eight. Groups go through an AVX2 path where the processor
 * has it and through the scalar one otherwise, and both must give the same digests. Large inputs
 * are cut into slices summed on several threads, each with its own buffers and partial sum.
 */
#include "ovix/checksum.hpp"

#include "ovix/float_text.hpp"
#include "ovix/parallel.hpp"

#include <cstring>
#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace ovix::checksum {
namespace {

// One additive constant per step, indexed by the step number. The scalar and the eight-lane path
// both read this table, so they cannot drift apart here.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Rotation per step: four amounts repeated through each round of sixteen. All lie between 4 and
// 23, which keeps both shifts in rotl within 1 to 31; a rotation by 0 would shift by 32, which is
// undefined.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// Puts the word together byte by byte, so the result is the same on any host byte order and the
// pointer needs no alignment.
inline uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// One 64-byte block, every step written out: each step's message word, constant and rotation are
// fixed, so nothing but the chain of additions is left to run (about twice as fast as a loop that
// picks them per step).
template <int Round, int Word, int Shift>
inline void step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, const uint32_t* m, uint32_t constant) {
  uint32_t f;
  if constexpr (Round == 0) {
    // Takes the bit of c where b is 1 and the bit of d where b is 0, without needing a separate
    // complement of b.
    f = d ^ (b & (c ^ d));
  } else if constexpr (Round == 1) {
    // The same selection with d as the selector: b where d is 1, c where it is 0.
    f = c ^ (d & (b ^ c));
  } else if constexpr (Round == 2) {
    f = b ^ c ^ d;
  } else {
    f = c ^ (b | ~d);
  }
  a = b + rotl(a + f + constant + m[Word], Shift);
}

// Unrolls the 64 steps at compile time. The registers are passed by reference in turned order, so
// no values are moved between steps, and since 64 is a multiple of four each reference ends in the
// role it began with.
template <int I>
inline void steps_from(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t* m) {
  if constexpr (I < 64) {
    constexpr int round = I / 16;
    // Each round reads all sixteen words once in its own order: round 1 starts with words 1, 6, 11
    // (5 * 16 + 1 = 81, and 81 % 16 = 1), round 2 with 5, 8, 11 and round 3 with 0, 7, 14.
    constexpr int word = round == 0 ? I : round == 1 ? (5 * I + 1) % 16 : round == 2 ? (3 * I + 5) % 16 : (7 * I) % 16;
    // The registers turn by one each step: a, b, c, d -> d, a, b, c.
    step<round, word, kShift[I]>(a, b, c, d, m, kSine[I]);
    steps_from<I + 1>(d, a, b, c, m);
  }
}

// Folds one block into the state. The block's result is added to the previous state rather than
// replacing it, so blocks must be given in message order.
void compress(uint32_t state[4], const uint8_t* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  steps_from<0>(a, b, c, d, m);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

std::array<uint8_t, 16> md5(std::string_view data) {
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  const std::size_t n = data.size();
  std::size_t offset = 0;
  for (; offset + 64 <= n; offset += 64) compress(state, bytes + offset);
  // Zeroed, so the gap between the end marker and the length field is already the padding the
  // digest needs. Two blocks suffice, because at most 63 bytes are left over.
  uint8_t tail[128] = {};
  const std::size_t rest = n - offset;
  if (rest) std::memcpy(tail, bytes + offset, rest);
  tail[rest] = 0x80;
  // The marker byte and the eight length bytes must fit after the rest: 55 leftover bytes give 55
  // + 9 = 64 and one block, 56 give 65 and need a second.
  const std::size_t tail_len = rest + 1 + 8 <= 64 ? 64 : 128;
  const uint64_t bit_len = static_cast<uint64_t>(n) * 8u;
  // The length in bits goes into the last eight bytes of the final block, lowest byte first.
  for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = static_cast<uint8_t>(bit_len >> (8 * i));
  compress(state, tail);
  if (tail_len == 128) compress(state, tail + 64);
  std::array<uint8_t, 16> digest{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state[i] >> (8 * j));
  return digest;
}

namespace {

// Reads the digest with its first byte as the most significant, so the number written in
// hexadecimal matches the usual digest text.
U128 digest_value(const uint8_t* digest) {
  uint64_t high = 0, low = 0;
  for (int i = 0; i < 8; ++i) high = (high << 8) | digest[i];
  for (int i = 8; i < 16; ++i) low = (low << 8) | digest[i];
  return {high, low};
}

U128 add(U128 a, U128 b) {
  // An unsigned sum that wrapped is smaller than either operand, so this comparison finds the
  // carry: a low half of 2^64 - 1 plus 2 gives 1, which is below 2, and the high half gains one.
  const uint64_t low = a.low + b.low;
  return {a.high + b.high + (low < b.low ? 1u : 0u), low};  // carries beyond bit 127 fall off
}

void add_digest(U128& total, std::string_view text) {
  const auto digest = md5(text);
  total = add(total, digest_value(digest.data()));
}

#if defined(__x86_64__) && defined(__GNUC__)
// Eight messages hashed side by side, one per 32-bit lane of the vector unit: a digest is a long
// chain of dependent steps that keeps one core's arithmetic mostly idle, while rows are
// independent. Each lane runs exactly the scalar steps on its own message; a lane whose message
// has no block left keeps its state.
#define OVIX_LANES_TARGET __attribute__((target("avx2")))
constexpr std::size_t kLanes = 8;

// The target attribute lets these functions use AVX2 even when the rest of the build does not.
// They may run only after lanes_available has returned true.
OVIX_LANES_TARGET inline __m256i rotl_lanes(__m256i x, int c) {
  return _mm256_or_si256(_mm256_slli_epi32(x, c), _mm256_srli_epi32(x, 32 - c));
}

// The vector counterpart of step, with the same selections and additions in each 32-bit lane. A
// change to one has to be made in the other, or sums would differ between machines.
template <int Round, int Word, int Shift>
OVIX_LANES_TARGET inline void lane_step(__m256i& a, __m256i b, __m256i c, __m256i d, const __m256i* m, uint32_t constant) {
  __m256i f;
  if constexpr (Round == 0) {
    f = _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
  } else if constexpr (Round == 1) {
    f = _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c)));
  } else if constexpr (Round == 2) {
    f = _mm256_xor_si256(_mm256_xor_si256(b, c), d);
  } else {
    // AVX2 has no plain complement, so d is inverted by an exclusive or with all ones.
    f = _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
  }
  const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(a, f), _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(constant)), m[Word]));
  a = _mm256_add_epi32(b, rotl_lanes(sum, Shift));
}

template <int I>
OVIX_LANES_TARGET inline void lane_steps_from(__m256i& a, __m256i& b, __m256i& c, __m256i& d, const __m256i* m) {
  if constexpr (I < 64) {
    constexpr int round = I / 16;
    constexpr int word = round == 0 ? I : round == 1 ? (5 * I + 1) % 16 : round == 2 ? (3 * I + 5) % 16 : (7 * I) % 16;
    lane_step<round, word, kShift[I]>(a, b, c, d, m, kSine[I]);
    lane_steps_from<I + 1>(d, a, b, c, m);
  }
}

// Adds the digests of count <= kLanes texts to total.
OVIX_LANES_TARGET void add_digests_lanes(U128& total, const std::string_view* texts, std::size_t count) {
  alignas(32) uint8_t tails[kLanes][128] = {};
  alignas(32) uint32_t words[16][kLanes];
  // Blocks per lane, tail included. Lanes past count stay at 0 and are therefore never active
  // below.
  alignas(32) int32_t blocks[kLanes] = {};
  std::size_t full[kLanes] = {};
  static const uint8_t idle[64] = {};
  int32_t most = 0;
  for (std::size_t l = 0; l < count; ++l) {
    const std::size_t n = texts[l].size();
    // Whole blocks are read straight from the text and only the remainder is copied into the tail.
    // A text of 120 bytes has one full block and 56 bytes left, so its tail takes two blocks and
    // the lane runs three.
    full[l] = n / 64;
    const std::size_t rest = n % 64;
    if (rest) std::memcpy(tails[l], texts[l].data() + 64 * full[l], rest);
    tails[l][rest] = 0x80;
    const std::size_t tail_len = rest + 1 + 8 <= 64 ? 64 : 128;
    const uint64_t bit_len = static_cast<uint64_t>(n) * 8u;
    for (int i = 0; i < 8; ++i) tails[l][tail_len - 8 + i] = static_cast<uint8_t>(bit_len >> (8 * i));
    blocks[l] = static_cast<int32_t>(full[l] + tail_len / 64);
    most = std::max(most, blocks[l]);
  }
  __m256i a = _mm256_set1_epi32(0x67452301), b = _mm256_set1_epi32(static_cast<int>(0xefcdab89u));
  __m256i c = _mm256_set1_epi32(static_cast<int>(0x98badcfeu)), d = _mm256_set1_epi32(0x10325476);
  const __m256i lane_blocks = _mm256_load_si256(reinterpret_cast<const __m256i*>(blocks));
  __m256i m[16];
  for (int32_t block = 0; block < most; ++block) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      const std::size_t at = static_cast<std::size_t>(block);
      // A finished or unused lane reads zeros, which keeps the load within valid memory; what it
      // computes from them is thrown away by the mask. Otherwise the block comes from the text,
      // then from the tail counted from its own start.
      const uint8_t* source = l >= count || block >= blocks[l] ? idle
                              : at < full[l]                 ? reinterpret_cast<const uint8_t*>(texts[l].data()) + 64 * at
                                                             : tails[l] + 64 * (at - full[l]);
      // Stored by word first and lane second, so that one aligned load yields word i of all eight
      // messages.
      for (int i = 0; i < 16; ++i) words[i][l] = load_le32(source + 4 * i);
    }
    for (int i = 0; i < 16; ++i) m[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(words[i]));
    __m256i aa = a, bb = b, cc = c, dd = d;
    lane_steps_from<0>(aa, bb, cc, dd, m);
    // All ones in lanes that still have this block, zeros elsewhere. The blends then add the
    // result only in those lanes, so a short text keeps its final digest while longer ones go on.
    const __m256i active = _mm256_cmpgt_epi32(lane_blocks, _mm256_set1_epi32(block));
    a = _mm256_blendv_epi8(a, _mm256_add_epi32(a, aa), active);
    b = _mm256_blendv_epi8(b, _mm256_add_epi32(b, bb), active);
    c = _mm256_blendv_epi8(c, _mm256_add_epi32(c, cc), active);
    d = _mm256_blendv_epi8(d, _mm256_add_epi32(d, dd), active);
  }
  alignas(32) uint32_t state[4][kLanes];
  _mm256_store_si256(reinterpret_cast<__m256i*>(state[0]), a);
  _mm256_store_si256(reinterpret_cast<__m256i*>(state[1]), b);
  _mm256_store_si256(reinterpret_cast<__m256i*>(state[2]), c);
  _mm256_store_si256(reinterpret_cast<__m256i*>(state[3]), d);
  // Only the first count lanes hold a text; the others still carry the starting state and must not
  // reach the total.
  for (std::size_t l = 0; l < count; ++l) {
    uint8_t digest[16];
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state[i][l] >> (8 * j));
    total = add(total, digest_value(digest));
  }
}

bool lanes_available() {
  // The processor is asked once, and the answer is kept for later calls.
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}
#else
constexpr std::size_t kLanes = 8;
bool lanes_available() { return false; }
// Only there so that add_digests compiles; with lanes_available false it is not called.
void add_digests_lanes(U128&, const std::string_view*, std::size_t) {}
#endif

// Adds the digests of the texts to total, kLanes at a time where the vector unit allows.
void add_digests(U128& total, const std::string_view* texts, std::size_t count) {
  std::size_t i = 0;
  if (lanes_available()) {
    for (; i + kLanes <= count; i += kLanes) add_digests_lanes(total, texts + i, kLanes);
    // A remainder of two to seven texts still shares one pass, while a single one goes to the
    // scalar loop, since a pass costs the same however few lanes are filled. With 17 texts, two
    // full passes run and the last text is hashed alone.
    if (i < count && count - i > 1) {
      add_digests_lanes(total, texts + i, count - i);
      return;
    }
  }
  for (; i < count; ++i) add_digest(total, texts[i]);
}

// Row texts formed kLanes at a time and their digests added to a running sum.
class RowDigests {
 public:
  // The next row's text buffer, empty; the row counts once committed.
  RowText& next() {
    // The slot moves on only in commit, so calling next again without it discards the unfinished
    // row.
    RowText& row = rows_[filled_];
    row.clear();
    return row;
  }
  void commit() {
    // Flushing as soon as the last slot is filled keeps filled_ below kLanes, so next has a free
    // slot.
    if (++filled_ == kLanes) flush();
  }
  // Hashes the rows still waiting; without this call up to seven committed rows would be missing
  // from the sum. With none waiting the flush adds nothing.
  U128 finish() {
    flush();
    return total_;
  }

 private:
  void flush() {
    std::string_view views[kLanes];
    for (std::size_t i = 0; i < filled_; ++i) views[i] = rows_[i].view();
    add_digests(total_, views, filled_);
    filled_ = 0;
  }
  std::array<RowText, kLanes> rows_;
  std::size_t filled_ = 0;
  U128 total_;
};

// Sum of part(begin, end) over slices of [0, n); large inputs are shared among threads, which is
// exact because addition modulo 2^128 does not depend on the order. Threads take the next slice as
// they finish one, so a thread slowed by other work on the machine holds up no others.
template <typename Part>
U128 sliced_sum(std::size_t n, Part part) {
  constexpr std::size_t min_per_thread = 16384;
  constexpr std::size_t slice = 4096;
  // At most eight threads, and one for each full 16384 items: 40000 items allow two, and anything
  // below 32768 runs on the calling thread.
  const std::size_t threads =
      std::min<std::size_t>({parallel::hardware_threads(), 8, std::max<std::size_t>(1, n / min_per_thread)});
  if (threads <= 1) return part(0, n);
  std::vector<U128> partial(threads);
  std::atomic<std::size_t> next{0};
  parallel::on_threads(threads, [&](std::size_t t) {
    // Each fetch_add hands out a distinct start, so no item is counted twice or left out, and a
    // thread stops once its start is at or past n. Each thread adds only into its own partial sum,
    // which needs no lock.
    for (std::size_t begin = next.fetch_add(slice); begin < n; begin = next.fetch_add(slice))
      partial[t] = add(partial[t], part(begin, std::min(n, begin + slice)));
  });
  U128 total;
  for (const U128& p : partial) total = add(total, p);
  return total;
}

void append_value(RowText& out, double value) { append_python_float(out, value); }

void append_value(RowText& out, int64_t value) {
  // The sign is written first in any case; for a value that is not negative the digits start at
  // the same place and overwrite it. Hence one character of room beyond the digits.
  char* at = out.reserve_more(float_text::kDecimalRoom + 1);
  *at = '-';
  // Negating after the conversion to unsigned also holds for the smallest int64_t, whose magnitude
  // 2^63 has no signed form.
  const auto magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  out.commit_to(float_text::write_decimal(at + (value < 0 ? 1 : 0), magnitude));
}

template <typename T>
U128 md5_sum_matrix_rows(std::span<const T> matrix, std::size_t n_cols) {
  // Zero columns are ruled out first because the remainder would divide by zero. Six values in
  // three columns make two rows; seven throw.
  if (n_cols == 0 || matrix.size() % n_cols != 0)
    throw invalid_argument("n_cols must be positive and divide the number of values");
  return sliced_sum(matrix.size() / n_cols, [&](std::size_t first_row, std::size_t end_row) {
    RowDigests digests;
    for (std::size_t r = first_row; r < end_row; ++r) {
      RowText& row = digests.next();
      for (std::size_t j = 0; j < n_cols; ++j) {
        if (j) row.push_back('|');
        append_value(row, matrix[r * n_cols + j]);
      }
      digests.commit();
    }
    return digests.finish();
  });
}

}  // namespace

U128 md5_sum(std::span<const std::string_view> texts) {
  return sliced_sum(texts.size(), [&](std::size_t begin, std::size_t end) {
    U128 total;
    add_digests(total, texts.data() + begin, end - begin);
    return total;
  });
}

// needed is the whole capacity wanted, not the increase. At least doubling keeps the copying in
// proportion to the text written. Pointers and views into the old buffer are invalid afterwards.
void RowText::grow(std::size_t needed) {
  const std::size_t capacity = std::max<std::size_t>({needed, 2 * capacity_, 256});
  auto data = std::make_unique<char[]>(capacity);
  if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
}

void append_python_float(RowText& out, double value) {
  out.commit_to(float_text::write_python_float(out.reserve_more(float_text::kPythonFloatRoom), value));
}

// Without writers, each column is written according to its kind.
U128 md5_sum_column_rows(std::span<const TextColumn> columns, std::size_t n_rows) {
  const std::vector<const TextWriter*> none(columns.size(), nullptr);
  return md5_sum_column_rows(columns, none, n_rows);
}

U128 md5_sum_column_rows(std::span<const TextColumn> columns, std::span<const TextWriter* const> writers,
                         std::size_t n_rows) {
  if (columns.empty()) throw invalid_argument("at least one column is required");
  if (writers.size() != columns.size()) throw invalid_argument("one writer entry per column is required");
  // Lengths are checked before any slice starts, because the row loop indexes columns without
  // bounds checks. A column with a writer is measured by the writer, and its own spans are
  // ignored.
  for (std::size_t j = 0; j < columns.size(); ++j) {
    const TextColumn& column = columns[j];
    const std::size_t size = writers[j] != nullptr                    ? writers[j]->size()
                             : column.kind == TextColumn::Kind::floating ? column.floats.size()
                             : column.kind == TextColumn::Kind::integer  ? column.integers.size()
                                                                         : column.texts.size();
    if (size != n_rows) throw invalid_argument("every column must hold one value per row");
  }
  return sliced_sum(n_rows, [&](std::size_t first_row, std::size_t end_row) {
    RowDigests digests;
    for (std::size_t r = first_row; r < end_row; ++r) {
      RowText& row = digests.next();
      for (std::size_t j = 0; j < columns.size(); ++j) {
        if (j) row.push_back('|');
        if (writers[j] != nullptr) {
          // Called from several threads for different rows in no fixed order, so a writer's append
          // must bear concurrent use.
          writers[j]->append(row, r);
          continue;
        }
        const TextColumn& column = columns[j];
        switch (column.kind) {
          case TextColumn::Kind::floating: append_value(row, column.floats[r]); break;
          case TextColumn::Kind::integer: append_value(row, column.integers[r]); break;
          case TextColumn::Kind::text: row += column.texts[r]; break;
        }
      }
      digests.commit();
    }
    return digests.finish();
  });
}

namespace {

// Written into room for the longest form, an escape of six characters, per code point.
template <typename Unit>
void append_utf8_units(RowText& out, const Unit* units, std::size_t length) {
  static constexpr char hex[] = "0123456789abcdef";
  // Reserved once for the worst case, so the loop can write without checking; commit_to then keeps
  // only the part used.
  char* at = out.reserve_more(6 * length);
  for (std::size_t i = 0; i < length; ++i) {
    const uint32_t c = units[i];
    if (c < 0x80) {
      *at++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *at++ = static_cast<char>(0xc0 | (c >> 6));
      *at++ = static_cast<char>(0x80 | (c & 0x3f));
    } else if (c >= 0xd800 && c < 0xe000) {
      const char escape[] = {'\\', 'u', hex[c >> 12], hex[(c >> 8) & 15], hex[(c >> 4) & 15], hex[c & 15]};
      std::memcpy(at, escape, sizeof escape);
      at += sizeof escape;
    } else if (c < 0x10000) {
      *at++ = static_cast<char>(0xe0 | (c >> 12));
      *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      *at++ = static_cast<char>(0x80 | (c & 0x3f));
    } else {
      *at++ = static_cast<char>(0xf0 | (c >> 18));
      *at++ = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      *at++ = static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  out.commit_to(at);
}

}  // namespace

// length counts code units, not bytes, and data must be aligned for the chosen unit width.
void append_utf8(RowText& out, const void* data, std::size_t length, int unit_bytes) {
  switch (unit_bytes) {
    case 1: append_utf8_units(out, static_cast<const uint8_t*>(data), length); break;
    case 2: append_utf8_units(out, static_cast<const uint16_t*>(data), length); break;
    case 4: append_utf8_units(out, static_cast<const uint32_t*>(data), length); break;
    default: throw invalid_argument("code points take 1, 2 or 4 bytes");
  }
}

U128 md5_sum_rows(std::span<const double> matrix, std::size_t n_cols) { return md5_sum_matrix_rows(matrix, n_cols); }

U128 md5_sum_rows(std::span<const int64_t> matrix, std::size_t n_cols) { return md5_sum_matrix_rows(matrix, n_cols); }

}  // namespace ovix::checksum
