// Text-column checks: each entry's UTF-8 is read from the str object itself (no copy); entries
// that are missing or not text are sorted out here, with the GIL held, before the kernels run.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"
#include "domains.hpp"
#include "ovix/text_checks.hpp"

namespace nb = nanobind;
namespace tx = ovix::text;

namespace {

// The entries of a column that are text, as UTF-8 views, and how many entries were not.
// The sequence owns the str objects, and the caller keeps it alive while the views are used.
struct Texts {
  std::vector<std::string_view> views;
  std::vector<std::size_t> positions;  // index of each view's entry in the column
  std::size_t entries = 0;
  std::size_t not_text = 0;  // missing, not str, or str without a UTF-8 form
};

// The UTF-8 of a str entry, read in place; false for an entry that is not str or has no UTF-8
// form (a lone surrogate).
bool utf8_view(PyObject* item, std::string_view& view) {
  if (!PyUnicode_Check(item)) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(item, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return false;
  }
  view = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

Texts collect_texts(nb::handle column) {
  PyObject* fast = PySequence_Fast(column.ptr(), "the column must be a sequence");
  if (fast == nullptr) throw nb::python_error();
  nb::object owner = nb::steal(fast);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  PyObject** items = PySequence_Fast_ITEMS(fast);
  Texts texts;
  texts.entries = static_cast<std::size_t>(n);
  texts.views.reserve(static_cast<std::size_t>(n));
  texts.positions.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::string_view view;
    if (!utf8_view(items[i], view)) {
      ++texts.not_text;
      continue;
    }
    texts.views.push_back(view);
    texts.positions.push_back(static_cast<std::size_t>(i));
  }
  // PySequence_Fast hands a list back as itself, so the views stay valid while the caller holds it.
  return texts;
}

// Per entry: the index of the first date format it fits, -1 for text that fits none, -2 for
// an entry that is not text.
ovix::bind::out_array<int8_t> date_format_indices(nb::handle column) {
  Texts texts = collect_texts(column);
  std::vector<int8_t> per_text(texts.views.size());
  {
    nb::gil_scoped_release release;
    tx::date_format_indices(texts.views, per_text);
  }
  std::vector<int8_t> out(texts.entries, -2);
  for (std::size_t k = 0; k < per_text.size(); ++k) out[texts.positions[k]] = per_text[k];
  return ovix::bind::to_numpy(std::move(out));
}

uint8_t interpreter_case_of(char32_t c) {
  const auto ch = static_cast<Py_UCS4>(c);
  return static_cast<uint8_t>((Py_UNICODE_ISUPPER(ch) ? tx::case_upper : 0) |
                              (Py_UNICODE_ISLOWER(ch) ? tx::case_lower : 0) |
                              (Py_UNICODE_ISTITLE(ch) ? tx::case_title : 0));
}

// Walks the column in chunks: the text entries of a chunk are gathered as views with the GIL
// held, then `visit(views, not_text)` runs without it. A pass/fail check stops at the first
// chunk that settles it (visit returns false), so a failing column costs little.
constexpr std::size_t chunk_entries = 8192;

template <class Visit>
void visit_text_chunks(nb::handle column, Visit&& visit) {
  PyObject* fast = PySequence_Fast(column.ptr(), "the column must be a sequence");
  if (fast == nullptr) throw nb::python_error();
  nb::object owner = nb::steal(fast);
  const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast));
  PyObject** items = PySequence_Fast_ITEMS(fast);
  std::vector<std::string_view> views;
  views.reserve(std::min(n, chunk_entries));
  for (std::size_t begin = 0; begin < n; begin += chunk_entries) {
    const std::size_t end = std::min(n, begin + chunk_entries);
    views.clear();
    std::size_t not_text = 0;
    for (std::size_t i = begin; i < end; ++i) {
      std::string_view view;
      if (utf8_view(items[i], view)) {
        views.push_back(view);
      } else {
        ++not_text;
      }
    }
    bool go_on;
    {
      nb::gil_scoped_release release;
      go_on = visit(std::span<const std::string_view>(views), not_text);
    }
    if (!go_on) return;
  }
}

// (every text entry upper case, every text entry lower case); entries that are not text take no part.
std::pair<bool, bool> case_summary(nb::handle column) {
  tx::CaseSummary summary;
  visit_text_chunks(column, [&](std::span<const std::string_view> views, std::size_t) {
    const tx::CaseSummary chunk = tx::case_summary(views, &interpreter_case_of);
    summary.all_upper = summary.all_upper && chunk.all_upper;
    summary.all_lower = summary.all_lower && chunk.all_lower;
    return summary.all_upper || summary.all_lower;
  });
  return {summary.all_upper, summary.all_lower};
}

// (number of entries, [(separator code point, entries holding it)]).
std::pair<std::size_t, std::vector<std::pair<uint32_t, std::size_t>>> separator_counts(nb::handle column) {
  Texts texts = collect_texts(column);
  std::vector<tx::SeparatorCount> counts;
  {
    nb::gil_scoped_release release;
    counts = tx::separator_counts(texts.views);
  }
  std::vector<std::pair<uint32_t, std::size_t>> out;
  out.reserve(counts.size());
  for (const auto& c : counts) out.emplace_back(static_cast<uint32_t>(c.separator), c.texts);
  return {texts.entries, std::move(out)};
}

bool all_text(nb::handle column) {
  bool all = true;
  visit_text_chunks(column, [&](std::span<const std::string_view>, std::size_t not_text) {
    return all = not_text == 0;
  });
  return all;
}

bool all_uuid_texts(nb::handle column) {
  bool all = true;
  visit_text_chunks(column, [&](std::span<const std::string_view> views, std::size_t not_text) {
    return all = not_text == 0 && std::all_of(views.begin(), views.end(), tx::is_uuid_text);
  });
  return all;
}

bool distinct_emails(nb::handle column) {
  bool all = true;
  // The views stay valid after their chunk: the column owns the str objects and their UTF-8.
  std::vector<std::string_view> seen;
  visit_text_chunks(column, [&](std::span<const std::string_view> views, std::size_t not_text) {
    all = not_text == 0 && std::all_of(views.begin(), views.end(), tx::is_email);
    seen.insert(seen.end(), views.begin(), views.end());
    return all;
  });
  if (!all) return false;
  nb::gil_scoped_release release;
  return tx::all_distinct(seen);
}

bool whole(double v) { return std::isfinite(v) && std::trunc(v) == v; }

// Every entry a whole number (a number, or text the interpreter's float() reads as one) and no
// value twice, values compared as stored: text against text, numbers against numbers.
bool distinct_whole_numbers(nb::handle column) {
  PyObject* fast = PySequence_Fast(column.ptr(), "the column must be a sequence");
  if (fast == nullptr) throw nb::python_error();
  nb::object owner = nb::steal(fast);
  const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast));
  PyObject** items = PySequence_Fast_ITEMS(fast);
  std::vector<double> numbers;
  std::vector<std::string_view> views;
  std::vector<PyObject*> chunk_items;
  for (std::size_t begin = 0; begin < n; begin += chunk_entries) {
    const std::size_t end = std::min(n, begin + chunk_entries);
    const std::size_t first_view = views.size();
    chunk_items.clear();
    for (std::size_t i = begin; i < end; ++i) {
      PyObject* item = items[i];
      if (PyUnicode_Check(item)) {
        std::string_view view;
        if (!utf8_view(item, view)) return false;
        views.push_back(view);
        chunk_items.push_back(item);
        continue;
      }
      PyObject* as_float = PyNumber_Float(item);
      if (as_float == nullptr) {
        PyErr_Clear();
        return false;
      }
      const double v = PyFloat_AS_DOUBLE(as_float);
      Py_DECREF(as_float);
      if (!whole(v)) return false;
      numbers.push_back(v);
    }
    std::size_t unreadable = views.size();
    bool all_whole = true;
    {
      nb::gil_scoped_release release;
      for (std::size_t k = first_view; k < views.size(); ++k) {
        double v = 0.0;
        if (!tx::parse_plain_float(views[k], v)) {
          unreadable = k;
          break;
        }
        if (!whole(v)) {
          all_whole = false;
          break;
        }
      }
    }
    if (!all_whole) return false;
    // Forms the plain reader does not know (digit separators, other scripts' digits) go to the
    // interpreter's own float().
    for (std::size_t k = unreadable; k < views.size(); ++k) {
      double v = 0.0;
      if (k == unreadable || !tx::parse_plain_float(views[k], v)) {
        PyObject* value = PyFloat_FromString(chunk_items[k - first_view]);
        if (value == nullptr) {
          PyErr_Clear();
          return false;
        }
        v = PyFloat_AS_DOUBLE(value);
        Py_DECREF(value);
      }
      if (!whole(v)) return false;
    }
  }
  nb::gil_scoped_release release;
  return tx::whole_and_distinct(numbers) && tx::all_distinct(views);
}

}  // namespace

void init_text_checks(nb::module_& sub) {
  sub.doc() = "Checks over the entries of a text column";
  sub.def("date_format_indices", &date_format_indices, nb::arg("column"),
          "Per entry of a list: index of the first date format it fits, -1 for none, -2 for a non-text entry.");
  sub.def("case_summary", &case_summary, nb::arg("column"),
          "(all text entries upper case, all text entries lower case) of a list.");
  sub.def("separator_counts", &separator_counts, nb::arg("column"),
          "(entries, [(code point, entries holding it)]) for every code point other than ASCII letters and digits.");
  sub.def("all_text", &all_text, nb::arg("column"), "True when every entry of a list is str with a UTF-8 form.");
  sub.def("all_uuid_texts", &all_uuid_texts, nb::arg("column"), "True when every entry of a list is a UUID text.");
  sub.def("distinct_emails", &distinct_emails, nb::arg("column"),
          "True when every entry of a list is an e-mail address text and no text repeats.");
  sub.def("distinct_whole_numbers", &distinct_whole_numbers, nb::arg("column"),
          "True when every entry of a list is a whole number or its text and no value repeats.");
  sub.def("date_format_index", &tx::date_format_index, nb::arg("text"),
          "Index of the first date format the text fits, or -1.");
  sub.def("is_email", &tx::is_email, nb::arg("text"), "Whether the text is an e-mail address.");
  sub.def("is_uuid_text", &tx::is_uuid_text, nb::arg("text"), "Whether the text reads as a UUID.");
}
