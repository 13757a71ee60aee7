#pragma once
// Frame columns handed to the row kernels: float64 arrays, int64 arrays, lists of str or arrays of objects.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ovix/checksum.hpp"
#include "ovix/parallel.hpp"

namespace ovix::bind {
namespace nb = nanobind;

// UTF-8 views of the str items of a list; the list keeps them alive while the views are used.
inline std::vector<std::string_view> text_views(nb::list texts) {
  std::vector<std::string_view> views;
  views.reserve(nb::len(texts));
  for (nb::handle item : texts) {
    if (!PyUnicode_Check(item.ptr())) throw nb::type_error("texts must hold only str values");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
    if (data == nullptr) throw nb::python_error();
    views.emplace_back(data, static_cast<std::size_t>(size));
  }
  return views;
}

// A one-dimensional numpy array of objects, read where numpy keeps its pointers.
struct ObjectArray {
  const char* data = nullptr;
  std::ptrdiff_t stride = 0;
  std::size_t size = 0;
  PyObject* at(std::size_t i) const { return *reinterpret_cast<PyObject* const*>(data + static_cast<std::ptrdiff_t>(i) * stride); }
};

inline ObjectArray object_array(nb::handle array) {
  nb::dict layout = nb::borrow<nb::dict>(array.attr("__array_interface__"));
  nb::tuple shape = nb::borrow<nb::tuple>(layout["shape"]);
  if (nb::cast<std::string>(layout["typestr"]) != "|O" || shape.size() != 1)
    throw nb::type_error("arrays must be one-dimensional numpy arrays of objects");
  ObjectArray out;
  out.size = nb::cast<std::size_t>(shape[0]);
  out.data = reinterpret_cast<const char*>(nb::cast<std::uintptr_t>(nb::borrow<nb::tuple>(layout["data"])[0]));
  nb::handle strides = layout["strides"];
  out.stride = strides.is_none() ? static_cast<std::ptrdiff_t>(sizeof(PyObject*)) : nb::cast<std::ptrdiff_t>(strides[0]);
  return out;
}

// How many objects ahead a pass over scattered objects fetches their memory.
inline constexpr std::size_t kObjectsAhead = 16;

// Whether a value is a str (not of a subclass) whose characters can be read in place.
inline bool is_readable_str(PyObject* value) {
#if PY_VERSION_HEX < 0x030C0000
  return PyUnicode_CheckExact(value) && PyUnicode_IS_READY(value);
#else
  return PyUnicode_CheckExact(value);
#endif
}

// Touches every page of rows[0, n) on the cores with the lock released: a new array's pages are
// mapped on first write, which costs more than the copy into them, so that is not paid with the lock held.
inline void touch_pages(PyObject** rows, std::size_t n, std::size_t threads = parallel::hardware_threads()) {
  constexpr std::size_t kPageRows = 4096 / sizeof(PyObject*);
  constexpr std::size_t kPieceRows = kPageRows << 8;
  nb::gil_scoped_release release;
  parallel::share_out((n + kPieceRows - 1) / kPieceRows, threads, [&](std::size_t piece) {
    const std::size_t end = std::min(n, (piece + 1) * kPieceRows);
    for (std::size_t i = piece * kPieceRows; i < end; i += kPageRows) rows[i] = nullptr;
  });
}

// Copies every row's object of `source` to `rows` and hands `hold`, block by block of rows in row
// order, the rows whose object their block has not met shortly before among those `kept(object)`
// accepts: a column read from a columnar file repeats one object per value, so `hold` sees few rows.
// Every other row's object is that of a row handed before it in its block. The blocks are copied a
// turn at a time, on the cores, with the caller's lock held, and `hold` must take its references
// before the turn ends: unless `at_once`, the lock is released between turns, so that the
// interpreter's other threads run meanwhile and may change the array; same_objects then tells whether
// the rows are still the array's: `unsettled` is set to how many of the first rows were copied before
// the lock was last released (none when it never was). The copying threads call nothing of the
// interpreter. The caller touches the pages of `rows` beforehand (touch_pages).
// Returns false as soon as `hold` does (the rest is not taken).
template <typename Kept, typename Hold>
bool copy_objects(const ObjectArray& source, PyObject** rows, const Kept& kept, const Hold& hold, bool at_once,
                  std::size_t& unsettled) {
  constexpr std::size_t kBlockRows = std::size_t{1} << 16;
  const std::size_t blocks = (source.size + kBlockRows - 1) / kBlockRows;
  unsettled = 0;
  if (blocks == 0) return true;
  const std::size_t threads = std::min(parallel::hardware_threads(), blocks);
  std::vector<std::vector<std::size_t>> unmet(blocks);
  std::atomic<std::size_t> next{0}, done{0}, turn_end{0};
  std::atomic<bool> stopped{false};
  // Ends the taking: no block is taken from then on, and the helpers waiting for a turn leave.
  const auto stop = [&] {
    stopped.store(true, std::memory_order_release);
    turn_end.store(blocks + 1, std::memory_order_release);
    turn_end.notify_all();
  };
  const auto copy_block = [&](std::size_t block) {
    std::array<PyObject*, 4096> recent{};
    const std::size_t end = std::min(source.size, (block + 1) * kBlockRows);
    for (std::size_t i = block * kBlockRows; i < end; ++i) {
      PyObject* value = rows[i] = source.at(i);
      PyObject*& seen = recent[(reinterpret_cast<std::uintptr_t>(value) >> 4) % recent.size()];
      if (seen == value) continue;
      unmet[block].push_back(i);
      if (kept(value)) seen = value;
    }
  };
  // Copies the blocks of the current turn that no thread has taken yet, leaving in `seen` the end of the
  // turn it last saw; false once taking has stopped or every block is taken.
  const auto copy_turn = [&](std::size_t& seen) {
    for (;;) {
      if (stopped.load(std::memory_order_acquire)) return false;
      seen = turn_end.load(std::memory_order_acquire);
      std::size_t block = next.load(std::memory_order_relaxed);
      if (block >= seen) return block < blocks;
      if (!next.compare_exchange_weak(block, block + 1, std::memory_order_relaxed)) continue;
      try {
        copy_block(block);
      } catch (...) {
        stop();
        done.fetch_add(1, std::memory_order_release);
        done.notify_all();
        throw;
      }
      done.fetch_add(1, std::memory_order_release);
      done.notify_all();
    }
  };
  bool whole = true;
  parallel::on_threads(threads, [&](std::size_t t) {
    if (t != 0) {  // a helper copies each turn's blocks until none are left
      std::size_t seen = 0;
      while (copy_turn(seen)) turn_end.wait(seen);
      return;
    }
    try {
      // A turn holds the lock while it copies and `hold` takes its rows: it is one block at first, then
      // as many blocks as are expected to hand `hold` about a block's rows, up to a few per core. The
      // lock is let go after a turn that handed `hold` many rows, not after a quick one: the lock may
      // then be a switch interval in coming back, and every copying thread waits for it.
      std::size_t turn_blocks = at_once ? blocks : 1;
      for (std::size_t begin = 0; begin < blocks && !stopped.load(std::memory_order_acquire);) {
        const std::size_t end = std::min(blocks, begin + turn_blocks);
        turn_end.store(end, std::memory_order_release);
        turn_end.notify_all();
        std::size_t seen = 0;
        copy_turn(seen);
        for (std::size_t finished = done.load(std::memory_order_acquire);
             finished < end && !stopped.load(std::memory_order_acquire); finished = done.load(std::memory_order_acquire))
          done.wait(finished);
        if (stopped.load(std::memory_order_acquire)) break;  // a helper failed: its error is rethrown
        std::size_t handed = 0;
        const std::size_t begin_of_turn = begin;
        for (std::size_t block = begin; block < end; ++block) {
          handed += unmet[block].size();
          if (!hold(std::as_const(unmet[block]))) {
            whole = false;
            break;
          }
          std::vector<std::size_t>().swap(unmet[block]);
        }
        if (!whole) break;
        if (!at_once)
          turn_blocks = std::clamp<std::size_t>(kBlockRows * (end - begin) / std::max<std::size_t>(handed, 1), 1, threads * 16);
        begin = end;
        if (begin < blocks && (handed >= kBlockRows / 4 || end - begin_of_turn == threads * 16)) {
          unsettled = std::min(source.size, begin * kBlockRows);
          Py_BEGIN_ALLOW_THREADS
          Py_END_ALLOW_THREADS
        }
      }
    } catch (...) {
      stop();
      throw;
    }
    stop();
  });
  return whole;
}

// A pass over object columns that shares the cores with the others running at the same time: columns
// counted side by side on the interpreter's threads would otherwise each start a thread per core, and
// the pass holding the interpreter's lock, for which the others wait, would get a slice of a core.
class CoreShare {
 public:
  CoreShare() { running().fetch_add(1, std::memory_order_relaxed); }
  ~CoreShare() { running().fetch_sub(1, std::memory_order_relaxed); }
  CoreShare(const CoreShare&) = delete;
  CoreShare& operator=(const CoreShare&) = delete;
  // The threads for the pass's next step: its share of the cores among the passes running now.
  std::size_t threads() const {
    return std::max<std::size_t>(1, parallel::hardware_threads() / std::max<std::size_t>(1, running().load(std::memory_order_relaxed)));
  }

 private:
  static std::atomic<std::size_t>& running() {
    static std::atomic<std::size_t> count{0};
    return count;
  }
};

// Whether the rows are better taken in one hold of the lock: with one core there is none to give the
// other threads, and with no other thread of the interpreter none to give it to. Asked with the lock
// held: a thread that appears after runs nothing of the interpreter before the lock is let go.
inline bool take_at_once() {
  PyThreadState* self = PyThreadState_Get();
  return parallel::hardware_threads() == 1 ||
         (PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(self)) == self && PyThreadState_Next(self) == nullptr);
}

// Whether each of the first `count` rows of `source` holds the object copied to `rows`, asked with the
// lock held. The objects copied are held, so none of them has been freed and its address given to
// another: equal pointers are the same objects, and the rows are the array's state at this moment.
inline bool same_objects(const ObjectArray& source, PyObject* const* rows, std::size_t count) {
  constexpr std::size_t kPieceRows = std::size_t{1} << 16;
  std::atomic<bool> changed{false};
  const auto compare = [&](std::size_t piece) {
    const std::size_t end = std::min(count, (piece + 1) * kPieceRows);
    for (std::size_t i = piece * kPieceRows; i < end && !changed.load(std::memory_order_relaxed); ++i)
      if (rows[i] != source.at(i)) changed.store(true, std::memory_order_relaxed);
  };
  const std::size_t pieces = (count + kPieceRows - 1) / kPieceRows;
  // A few pieces are compared here rather than waiting for threads to start.
  if (pieces <= 16) {
    for (std::size_t piece = 0; piece < pieces; ++piece) compare(piece);
  } else {
    parallel::share_out(pieces, parallel::hardware_threads(), compare);
  }
  return !changed.load();
}

// References held to objects read without the lock, dropped with the lock held, a block at a time
// with the lock released between blocks: a column of distinct objects holds one a row.
struct HeldObjects {
  std::vector<PyObject*> objects;
  ~HeldObjects() { release(); }
  void release() {
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if (i + kObjectsAhead < objects.size()) __builtin_prefetch(objects[i + kObjectsAhead], 1);
      Py_DECREF(objects[i]);
      if ((i + 1) % kBlock == 0 && i + 1 < objects.size()) {
        Py_BEGIN_ALLOW_THREADS
        Py_END_ALLOW_THREADS
      }
    }
    objects.clear();
  }
};

// Whether a value is a numpy array of objects (of any shape).
inline bool is_object_array(nb::handle item) {
  if (!nb::hasattr(item, "__array_interface__")) return false;
  nb::dict layout = nb::borrow<nb::dict>(item.attr("__array_interface__"));
  return nb::cast<std::string>(layout["typestr"]) == "|O";
}

// The columns as kernel views. The arrays and lists stay owned by the caller's list, which must
// outlive the views; the text views are kept here. Where object arrays are allowed, such a column
// is left to the caller: its handle is kept in `objects` (null for the other columns).
struct ColumnViews {
  std::vector<checksum::TextColumn> parts;
  std::vector<std::vector<std::string_view>> texts;
  std::vector<nb::handle> objects;
};

inline ColumnViews column_views(nb::list columns, bool objects_allowed = false) {
  using float_column = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
  using integer_column = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
  using Kind = checksum::TextColumn::Kind;
  ColumnViews out;
  out.parts.resize(nb::len(columns));
  out.texts.resize(out.parts.size());
  out.objects.resize(out.parts.size());
  std::size_t j = 0;
  for (nb::handle item : columns) {
    checksum::TextColumn& part = out.parts[j];
    float_column floats;
    integer_column integers;
    if (nb::try_cast(item, floats, false)) {
      part.kind = Kind::floating;
      part.floats = {floats.data(), floats.shape(0)};
    } else if (nb::try_cast(item, integers, false)) {
      part.kind = Kind::integer;
      part.integers = {integers.data(), integers.shape(0)};
    } else if (nb::isinstance<nb::list>(item)) {
      out.texts[j] = text_views(nb::borrow<nb::list>(item));
      part.kind = Kind::text;
      part.texts = out.texts[j];
    } else if (objects_allowed && is_object_array(item)) {
      out.objects[j] = item;
    } else {
      throw nb::type_error("columns must be float64 arrays, int64 arrays or lists of str");
    }
    ++j;
  }
  return out;
}

}  // namespace ovix::bind
