"""Stand-ins shared by the tests of the library's scans and pipelines."""

from __future__ import annotations

import pytest


@pytest.fixture
def answering_measure():
    """Makes a drift measure named `name` that answers `values` in turn, one per call, whatever
    distributions it is given: the values a scan must choose from, set by the test."""
    from ovix_vantrel.core.measures import DriftMeasure

    def make(name, values):
        remaining = iter(values)

        def measure(expected, new):
            return DriftMeasure(name, next(remaining))

        measure.__name__ = measure.__qualname__ = name
        return measure

    return make
