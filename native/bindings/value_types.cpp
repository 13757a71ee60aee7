// Runtime types of a column's values in one pass: each value gets the code of its type, codes
// numbered by first appearance. Only the type pointer of each object is read, so the pass is
// a plain loop over the sequence with the GIL held (the objects belong to the interpreter).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "common.hpp"
#include "domains.hpp"
#include "ovix/parallel.hpp"

namespace nb = nanobind;

namespace {

std::pair<ovix::bind::out_array<int32_t>, nb::list> value_type_codes(nb::handle values) {
  PyObject* fast = PySequence_Fast(values.ptr(), "the values must be a sequence");
  if (fast == nullptr) throw nb::python_error();
  nb::object owner = nb::steal(fast);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  PyObject** items = PySequence_Fast_ITEMS(fast);
  std::vector<int32_t> codes(static_cast<std::size_t>(n));
  std::vector<PyTypeObject*> seen;
  nb::list types;
  // Columns rarely hold more than a handful of types: a linear look-up beats hashing here.
  PyTypeObject* last = nullptr;
  int32_t last_code = -1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyTypeObject* type = Py_TYPE(items[i]);
    if (type != last) {
      last_code = -1;
      for (std::size_t k = 0; k < seen.size(); ++k) {
        if (seen[k] == type) {
          last_code = static_cast<int32_t>(k);
          break;
        }
      }
      if (last_code < 0) {
        last_code = static_cast<int32_t>(seen.size());
        seen.push_back(type);
        types.append(nb::handle(reinterpret_cast<PyObject*>(type)));
      }
      last = type;
    }
    codes[static_cast<std::size_t>(i)] = last_code;
  }
  return {ovix::bind::to_numpy(std::move(codes)), std::move(types)};
}

// The distinct runtime types of a contiguous array of objects, in order of first appearance: what
// a column's checks need to know before they read any value, without a list of its cells.
nb::list object_types(nb::handle values) {
  std::size_t n = 0;
  PyObject* const* cells = ovix::bind::object_cells(values, n);
  std::vector<PyTypeObject*> seen;
  nb::list types;
  PyTypeObject* last = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    PyTypeObject* type = Py_TYPE(cells[i]);
    if (type == last) continue;
    last = type;
    if (std::find(seen.begin(), seen.end(), type) != seen.end()) continue;
    seen.push_back(type);
    types.append(nb::handle(reinterpret_cast<PyObject*>(type)));
  }
  return types;
}

// Takes the cells of `source` at the positions `order` into `target`, a fresh array of objects as
// long as `order` (both one-dimensional and contiguous), with their references counted. The counts
// are raised in one pass along the source, each object by the number of times it is taken, rather
// than object by object in the order taken: rows cut at random would otherwise reach every object
// at random, a cache miss each, and a column of text holds a million of them.
void gather_objects(nb::handle source, nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> order,
                    nb::handle target) {
  std::size_t sources = 0;
  std::size_t targets = 0;
  PyObject* const* from = ovix::bind::object_cells(source, sources);
  PyObject** to = const_cast<PyObject**>(ovix::bind::object_cells(target, targets));
  const std::size_t n = order.shape(0);
  if (n != targets) throw nb::value_error("the target must hold one cell per position");
  if (!nb::cast<bool>(target.attr("flags").attr("writeable"))) throw nb::value_error("the target must be writeable");
  const int64_t* positions = order.data();
  std::vector<std::size_t> taken(sources, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t position = positions[i];
    if (position < 0 || static_cast<std::size_t>(position) >= sources) throw nb::index_error("row position out of range");
    ++taken[static_cast<std::size_t>(position)];
  }
  for (std::size_t j = 0; j < sources; ++j) {
    for (std::size_t k = 0; k < taken[j]; ++k) Py_INCREF(from[j]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* old = to[i];
    to[i] = from[static_cast<std::size_t>(positions[i])];
    Py_XDECREF(old);
  }
}


// Work split into pieces handed to up to `limit` threads, the calling one among them; each piece is
// run once. Small work stays on the calling thread.
template <typename Work>
void on_threads(std::size_t pieces, std::size_t cells, Work&& work) {
  constexpr std::size_t kCellsPerThread = std::size_t{1} << 16;
  const std::size_t threads =
      std::min({ovix::parallel::hardware_threads(), pieces, std::max<std::size_t>(1, cells / kCellsPerThread)});
  ovix::parallel::share_out(pieces, threads, work);
}

// A column's cells cut into ranges that threads take one at a time.
struct CellRange {
  std::size_t column;
  std::size_t begin;
  std::size_t end;
};

constexpr std::size_t kCellsPerRange = std::size_t{1} << 18;
constexpr std::size_t kBytesPerRange = kCellsPerRange * sizeof(PyObject*);

std::vector<CellRange> cell_ranges(const std::vector<std::size_t>& sizes, std::size_t per_range = kCellsPerRange) {
  std::vector<CellRange> ranges;
  for (std::size_t c = 0; c < sizes.size(); ++c)
    for (std::size_t begin = 0; begin < sizes[c]; begin += per_range)
      ranges.push_back({c, begin, std::min(sizes[c], begin + per_range)});
  return ranges;
}

// The distinct runtime types of each array of objects, as `object_types` gives them, for many columns
// at once: ranges of cells are read on every core without the lock. Only each object's type pointer
// is read, which its owner never changes for a str, float or None, and the caller's arrays keep the
// objects alive for the call.
nb::list column_object_types(nb::list columns) {
  std::vector<PyObject* const*> cells;
  std::vector<std::size_t> sizes;
  for (nb::handle column : columns) {
    std::size_t n = 0;
    cells.push_back(ovix::bind::object_cells(column, n));
    sizes.push_back(n);
  }
  const std::vector<CellRange> ranges = cell_ranges(sizes);
  std::vector<std::vector<PyTypeObject*>> found(ranges.size());
  std::size_t total = 0;
  for (std::size_t n : sizes) total += n;
  {
    nb::gil_scoped_release release;
    on_threads(ranges.size(), total, [&](std::size_t r) {
      const CellRange& range = ranges[r];
      PyObject* const* column = cells[range.column];
      std::vector<PyTypeObject*>& seen = found[r];
      PyTypeObject* last = nullptr;
      for (std::size_t i = range.begin; i < range.end; ++i) {
        PyTypeObject* type = Py_TYPE(column[i]);
        if (type == last) continue;
        last = type;
        if (std::find(seen.begin(), seen.end(), type) == seen.end()) seen.push_back(type);
      }
    });
  }
  // Ranges follow each other within a column, so merging them in order keeps the first appearances.
  nb::list out;
  std::vector<PyTypeObject*> seen;
  std::size_t r = 0;
  for (std::size_t c = 0; c < sizes.size(); ++c) {
    seen.clear();
    nb::list types;
    for (; r < ranges.size() && ranges[r].column == c; ++r) {
      for (PyTypeObject* type : found[r]) {
        if (std::find(seen.begin(), seen.end(), type) != seen.end()) continue;
        seen.push_back(type);
        types.append(nb::handle(reinterpret_cast<PyObject*>(type)));
      }
    }
    out.append(types);
  }
  return out;
}

#ifndef Py_GIL_DISABLED
// Reference counts raised by threads the interpreter does not know. The calling thread holds the lock
// for the whole call, so no interpreter thread changes a count meanwhile and the workers' atomic
// additions are the only writers. Each worker adds up the references to recently seen objects in a
// table of its own, so that a column of few distinct values (missing values, labels) does not have
// every thread contend for the same counts. The table holds thousands: with a few dozen slots, a
// column of a hundred labels evicted a count on most cells and the threads contended all the same.
class ReferenceAdder {
 public:
  ~ReferenceAdder() {
    for (Slot& slot : slots_) flush(slot);
  }
  void add(PyObject* object) {
    Slot& slot = slots_[(reinterpret_cast<std::uintptr_t>(object) >> 4) & (kSlots - 1)];
    if (slot.object != object) {
      flush(slot);
      slot.object = object;
    }
    ++slot.count;
  }

 private:
  static constexpr std::size_t kSlots = 4096;
  struct Slot {
    PyObject* object = nullptr;
    Py_ssize_t count = 0;
  };
  static void flush(Slot& slot) {
    if (slot.object == nullptr) return;
#if PY_VERSION_HEX >= 0x030C0000
    if (!_Py_IsImmortal(slot.object))
#endif
      std::atomic_ref<Py_ssize_t>(slot.object->ob_refcnt).fetch_add(slot.count, std::memory_order_relaxed);
    slot = Slot{};
  }
  Slot slots_[kSlots];
};
#endif

// Writes the cells of each list of sources, one after another, into its target (a writeable,
// contiguous array of objects as long as the sources together), with their references counted and
// the references the target held released: one stacked column per target, copied on every core.
void copy_object_columns(nb::list sources, nb::list targets) {
  if (nb::len(sources) != nb::len(targets)) throw nb::value_error("one list of sources is needed per target");
  struct Piece {
    PyObject* const* from;
    PyObject** to;
    std::size_t size;
  };
  std::vector<Piece> pieces;
  std::vector<std::size_t> sizes;
  for (std::size_t c = 0; c < nb::len(targets); ++c) {
    nb::handle target = targets[c];
    if (!nb::cast<bool>(target.attr("flags").attr("writeable"))) throw nb::value_error("the targets must be writeable");
    std::size_t length = 0;
    PyObject** to = const_cast<PyObject**>(ovix::bind::object_cells(target, length));
    std::size_t filled = 0;
    for (nb::handle source : nb::borrow<nb::list>(sources[c])) {
      std::size_t n = 0;
      PyObject* const* from = ovix::bind::object_cells(source, n);
      if (filled + n > length) throw nb::value_error("each target must hold one cell per cell of its sources");
      pieces.push_back({from, to + filled, n});
      filled += n;
    }
    if (filled != length) throw nb::value_error("each target must hold one cell per cell of its sources");
  }
  for (const Piece& piece : pieces) sizes.push_back(piece.size);
  const std::vector<CellRange> ranges = cell_ranges(sizes);
  std::size_t total = 0;
  for (std::size_t n : sizes) total += n;
  // The references the targets held: None from numpy.empty as a rule, released after the copy.
  std::vector<std::vector<PyObject*>> dropped(ranges.size());
#ifdef Py_GIL_DISABLED
  for (const CellRange& range : ranges) {
    const Piece& piece = pieces[range.column];
    for (std::size_t i = range.begin; i < range.end; ++i) {
      Py_INCREF(piece.from[i]);
      dropped[0].push_back(piece.to[i]);
      piece.to[i] = piece.from[i];
    }
  }
#else
  std::vector<Py_ssize_t> nones(ranges.size(), 0);
  on_threads(ranges.size(), total, [&](std::size_t r) {
    const CellRange& range = ranges[r];
    const Piece& piece = pieces[range.column];
    ReferenceAdder adder;
    Py_ssize_t none_cells = 0;  // counted here: neighbouring ranges' counters share cache lines
    for (std::size_t i = range.begin; i < range.end; ++i) {
      PyObject* old = piece.to[i];
      if (old == Py_None) {
        ++none_cells;
      } else if (old != nullptr) {
        dropped[r].push_back(old);
      }
      PyObject* value = piece.from[i];
      adder.add(value);
      piece.to[i] = value;
    }
    nones[r] = none_cells;
  });
  Py_ssize_t none_count = 0;
  for (Py_ssize_t n : nones) none_count += n;
#if PY_VERSION_HEX < 0x030C0000
  Py_SET_REFCNT(Py_None, Py_REFCNT(Py_None) - none_count);
#endif
#endif
  for (auto& held : dropped)
    for (PyObject* object : held) Py_XDECREF(object);
}


// Writes the bytes of each list of sources, one after another, into its target (as long as the sources
// together): stacked columns of plain values, copied on every core without the lock, so that the
// interpreter's other threads go on meanwhile. The caller keeps every array alive for the call.
void copy_byte_columns(nb::list sources, nb::list targets) {
  using source_bytes = nb::ndarray<const uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
  using target_bytes = nb::ndarray<uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
  if (nb::len(sources) != nb::len(targets)) throw nb::value_error("one list of sources is needed per target");
  struct Piece {
    const uint8_t* from;
    uint8_t* to;
    std::size_t size;
  };
  std::vector<Piece> pieces;
  std::vector<source_bytes> held_sources;
  std::vector<target_bytes> held_targets;
  for (std::size_t c = 0; c < nb::len(targets); ++c) {
    nb::handle target = targets[c];
    if (!nb::cast<bool>(target.attr("flags").attr("writeable"))) throw nb::value_error("the targets must be writeable");
    held_targets.emplace_back();
    if (!nb::try_cast(target, held_targets.back(), false))
      throw nb::type_error("targets must be one-dimensional contiguous uint8 arrays");
    uint8_t* to = held_targets.back().data();
    const std::size_t length = held_targets.back().shape(0);
    std::size_t filled = 0;
    for (nb::handle source : nb::borrow<nb::list>(sources[c])) {
      held_sources.emplace_back();
      if (!nb::try_cast(source, held_sources.back(), false))
        throw nb::type_error("sources must be one-dimensional contiguous uint8 arrays");
      const std::size_t n = held_sources.back().shape(0);
      if (filled + n > length) throw nb::value_error("each target must hold the bytes of its sources");
      pieces.push_back({held_sources.back().data(), to + filled, n});
      filled += n;
    }
    if (filled != length) throw nb::value_error("each target must hold the bytes of its sources");
  }
  std::vector<std::size_t> sizes;
  std::size_t total = 0;
  for (const Piece& piece : pieces) {
    sizes.push_back(piece.size);
    total += piece.size;
  }
  const std::vector<CellRange> ranges = cell_ranges(sizes, kBytesPerRange);
  nb::gil_scoped_release release;
  on_threads(ranges.size(), total / sizeof(double), [&](std::size_t r) {
    const CellRange& range = ranges[r];
    const Piece& piece = pieces[range.column];
    std::memcpy(piece.to + range.begin, piece.from + range.begin, range.end - range.begin);
  });
}

// Cells of objects that a numpy array of objects reads in place (`numpy.ndarray(shape, object,
// buffer=cells)`), all empty (NULL, which numpy reads as None) until written. numpy.empty fills every
// cell of a new array of objects with None, one at a time with the interpreter's lock held, its pages
// mapped as it goes: for a block of millions of cells that a copy overwrites at once, that is a long
// stretch in which no other thread of the interpreter runs. These cells come from pages mapped on
// first write, which the copy then does on every core. An array made on them owns no cells, so numpy
// leaves their references alone; they are released here, when the last array on them goes.
class ObjectCells {
 public:
  explicit ObjectCells(std::size_t count) : count_(count) {
    if (count > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject*)) throw std::bad_alloc();
    const std::size_t bytes = std::max<std::size_t>(count, 1) * sizeof(PyObject*);
    if (bytes < kHugePage) {
      cells_ = static_cast<PyObject**>(std::calloc(1, bytes));
      if (cells_ == nullptr) throw std::bad_alloc();
      return;
    }
    // A long block on pages of the system's own, which come zeroed, and huge, as numpy places its own
    // long arrays: mapped 4 KiB at a time, the copy's threads would spend more on the mapping,
    // contending for it, than on the copy, and every later pass over the column on its misses.
    mapped_ = bytes + kHugePage;
    void* memory = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    mapping_ = memory;
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(memory) + kHugePage - 1) & ~(kHugePage - 1);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);  // advice only: refused, it still works
#endif
    cells_ = reinterpret_cast<PyObject**>(start);
  }
  ObjectCells(const ObjectCells&) = delete;
  ObjectCells& operator=(const ObjectCells&) = delete;
  ~ObjectCells() {
    for (std::size_t i = 0; i < count_; ++i) Py_XDECREF(cells_[i]);
    if (mapping_ != nullptr) {
      munmap(mapping_, mapped_);
    } else {
      std::free(cells_);
    }
  }
  std::size_t count() const { return count_; }

  static int get_buffer(PyObject* self, Py_buffer* view, int flags) {
    ObjectCells* cells = nb::inst_ptr<ObjectCells>(self);
    return PyBuffer_FillInfo(view, self, cells->cells_, static_cast<Py_ssize_t>(cells->count_ * sizeof(PyObject*)),
                             0, flags);
  }

 private:
  static constexpr std::size_t kHugePage = std::size_t{1} << 21;
  std::size_t count_;
  std::size_t mapped_ = 0;
  void* mapping_ = nullptr;  // the mapping of a long block, which holds its cells; null for a short one
  PyObject** cells_ = nullptr;
};

PyType_Slot object_cells_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(&ObjectCells::get_buffer)},
    {0, nullptr},
};

}  // namespace

void init_value_types(nb::module_& sub) {
  sub.def("value_type_codes", &value_type_codes, nb::arg("values"),
          "Per value the code of its runtime type, and the types in order of first appearance.");
  sub.def("gather_objects", &gather_objects, nb::arg("source"), nb::arg("order"), nb::arg("target"),
          "Writes the cells of source at the positions order into target, their references counted.");
  sub.def("object_types", &object_types, nb::arg("values"),
          "The distinct runtime types of a contiguous one-dimensional array of objects, in order of first appearance.");
  sub.def("column_object_types", &column_object_types, nb::arg("columns"),
          "object_types of every array of a list, the arrays read on every core.");
  sub.def("copy_byte_columns", &copy_byte_columns, nb::arg("sources"), nb::arg("targets"),
          "Writes each list of one-dimensional uint8 sources, one after another, into its target, on every core.");
  nb::class_<ObjectCells>(sub, "ObjectCells", nb::type_slots(object_cells_slots),
                          "count empty cells of objects, for a numpy array of objects to be made on (buffer=).")
      .def(nb::init<std::size_t>(), nb::arg("count"))
      .def("__len__", &ObjectCells::count);
  sub.def("copy_object_columns", &copy_object_columns, nb::arg("sources"), nb::arg("targets"),
          "Writes each list of sources, one after another, into its target, references counted, on every core.");
}
