// Python face of the protected-group cell counts: ovix_vantrel._native.protected_counts.
#include <nanobind/nanobind.h>

#include "common.hpp"
#include "domains.hpp"
#include "ovix/protected_counts.hpp"

namespace nb = nanobind;
using namespace ovix::bind;

void init_protected_counts(nb::module_& sub) {
  sub.doc() = "Privileged/unprivileged by positive/negative outcome counts of many row subsets.";
  // The counts of subset s start at 5 * s: for subset 2, entry 10 is its members and 11 to 14 are
  // the cells. The flag of row r in subset s is read at s * len(cells) + r. A member whose cell
  // byte is 0 counts among the members but in none of the four cells.
  sub.def("cell_counts", &released<ovix::protected_counts::cell_counts>::call,
          nb::arg("cells"), nb::arg("masks"), nb::arg("n_subsets"),
          "cell_counts(cells, masks, n_subsets) -> int64 array of n_subsets * 5 counts.\n\n"
          "`cells`: one uint8 per row, bits 1 privileged positive, 2 privileged negative,\n"
          "4 unprivileged positive, 8 unprivileged negative. `masks`: n_subsets rows of len(cells)\n"
          "uint8 flags, flattened row-major. Per subset: members, then the members in each of the\n"
          "four cells in the bit order above.");
}
