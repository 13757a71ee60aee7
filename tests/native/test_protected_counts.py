"""The protected-group cell counts of many row subsets against numpy."""

import numpy as np
import pytest

from ovix_vantrel._native import protected_counts as kernels


@pytest.mark.parametrize("rows, subsets", [(0, 3), (1, 1), (97, 5), (10_000, 40)])
def test_cell_counts_match_numpy(rows, subsets):
    rng = np.random.default_rng(rows)
    cells = rng.integers(0, 16, size=rows).astype(np.uint8)  # any pattern, several bits per row included
    masks = rng.random((subsets, rows)) < 0.4
    counts = kernels.cell_counts(cells, masks.astype(np.uint8).reshape(-1), subsets).reshape(subsets, 5)
    for subset, mask in enumerate(masks):
        expected = [mask.sum()] + [np.count_nonzero(mask & (cells & bit > 0)) for bit in (1, 2, 4, 8)]
        np.testing.assert_array_equal(counts[subset], expected)


def test_cell_counts_refuse_masks_of_the_wrong_size():
    with pytest.raises(ValueError):
        kernels.cell_counts(np.zeros(4, np.uint8), np.zeros(7, np.uint8), 2)
