"""Encoding metrics: mean-embedding drift and bounding-box overlap, dispatch and registry."""

import math

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.metrics import encodings
from ovix_vantrel.core.metrics.encodings import metrics as encoding_module
from ovix_vantrel.core.metrics.encodings import (
    ENCODING_METRICS_REGISTRY,
    EncodingMetric,
    encoding_drift,
    encoding_metric,
    hypercube_iou,
    proxy_encoding_metric,
)


@pytest.fixture(autouse=True)
def restore_family():
    family = encoding_module._family
    registry, handlers = list(family.registry), {k: dict(v) for k, v in family.handlers.items()}
    yield
    family.registry[:] = registry
    family.handlers.clear()
    family.handlers.update(handlers)


def table(vectors, extra=None):
    frame = pd.DataFrame({"item_id": range(len(vectors)), "embedding": [np.asarray(v, dtype=float) for v in vectors]})
    if extra is not None:
        frame["other"] = extra
    return frame


def both(base, comparison):
    kwargs = dict(base_embedding=table(base), comparison_embedding=table(comparison), index_feature="item_id")
    return encoding_drift(**kwargs), hypercube_iou(**kwargs)


@pytest.mark.parametrize(
    "base, comparison, drift, iou",
    [
        ([(0, 0), (2, 2)], [(0, 0), (2, 2)], 0.0, 1.0),
        # Union box 3 x 3, intersection 1 x 1: the volume ratio 1/9 is (1/3) per dimension.
        ([(0, 0), (2, 2)], [(1, 1), (3, 3)], 1.0, 1 / 3),
        ([(0, 0), (1, 1)], [(5, 0), (6, 1)], 2.5, 0.0),
        # A missing component leaves the values present to measure: (1 + 3) / 2 and (1 + 3 + 2) / 3.
        ([(0, 0), (2, 2)], [(1, 1), (3, 3), (math.nan, 2)], 1.0, 1 / 3),
    ],
)
def test_documented_values(base, comparison, drift, iou):
    drift_record, iou_record = both(base, comparison)
    assert drift_record.name == "encoding_drift" and iou_record.name == "hypercube_iou"
    assert drift_record.value == pytest.approx(drift, nan_ok=True)
    assert iou_record.value == pytest.approx(iou, nan_ok=True)


@pytest.mark.parametrize(
    "base, comparison, iou",
    [
        # Every vector shares its first component: that flat dimension is left out.
        ([(3, 0), (3, 2)], [(3, 1), (3, 3)], 1 / 3),
        ([(0, 0)], [(0, 5)], 0.0),
        ([(1, 1)], [(1, 1)], 1.0),
        # Four hundred dimensions, where the plain products of widths under- or overflow: each
        # dimension's overlap comes through, not a false "identical" or "apart".
        ([[0.0] * 400, [0.1] * 400], [[0.05] * 400, [0.15] * 400], 1 / 3),
        ([[0.0] * 400, [10.0] * 400], [[1.0] * 400, [11.0] * 400], 9 / 11),
        ([[0.0] * 400, [10.0] * 400], [[9.0] * 400, [19.0] * 400], 1 / 19),
        # Unlike overlaps per dimension: their geometric mean, (1/2 * 1/8) ** (1/2).
        ([(0, 0), (2, 8)], [(1, 7), (2, 8)], 1 / 4),
    ],
    ids=["flat-dimension", "points-apart", "one-point", "underflow", "overflow", "overflow-apart", "unlike-overlaps"],
)
def test_hypercube_iou_without_degenerate_products(base, comparison, iou):
    assert both(base, comparison)[1].value == pytest.approx(iou, rel=1e-9, abs=0.0)


def test_index_column_and_extra_columns():
    base = table([(0, 0), (2, 2)], extra=[9, 9])
    comparison = table([(1, 1), (3, 3)])
    assert encoding_drift(base, comparison, "item_id", setting=1).value == 1.0


def test_dispatch_enforces_pandas_and_finds_exact_class_handlers():
    with pytest.raises(TypeError, match="Argument base_embedding must be of type"):
        encoding_drift(base_embedding=[1], comparison_embedding=[1], index_feature="i")

    class OtherTable(list):
        pass

    proxy_encoding_metric("encoding_drift", OtherTable)(lambda **kwargs: 0.75)
    assert encoding_drift(base_embedding=OtherTable(), comparison_embedding=None, index_feature="i") == (
        EncodingMetric("encoding_drift", 0.75)
    )

    class SubFrame(pd.DataFrame):
        pass

    frame = SubFrame({"item_id": [0], "embedding": [np.zeros(2)]})
    assert encoding_drift(base_embedding=frame, comparison_embedding=frame, index_feature="item_id").value == 0.0


def test_registry_and_reset():
    assert [m.__name__ for m in ENCODING_METRICS_REGISTRY] == ["encoding_drift", "hypercube_iou"]
    assert encodings.__all__ == ["ENCODING_METRICS_REGISTRY", "EncodingMetric", "encoding_drift", "encoding_metric",
                                 "hypercube_iou", "proxy_encoding_metric"]

    def own(**kwargs):
        return 1.0

    encoding_metric(own)
    encoding_metric(own)
    assert len(ENCODING_METRICS_REGISTRY) == 4
    proxy_encoding_metric("hypercube_iou", tuple)(lambda **kwargs: 0.5)
    encoding_module.reset_metric_registry()
    assert [m.__name__ for m in ENCODING_METRICS_REGISTRY] == ["encoding_drift", "hypercube_iou"]
    assert encoding_module.get_proxy_metric_handler("hypercube_iou", tuple) is not None


def test_missing_components_are_counted_and_the_present_ones_measured(caplog):
    base = [(0.0, 0.0), (2.0, 2.0), (4.0, math.nan)]
    comparison = [(3.0, 3.0), (5.0, 5.0)]
    drift, iou = both(base, comparison)
    # By hand: the base means are 2 and 1, the comparison's 4 and 4: moves 2 and 3.
    assert drift.value == 2.5
    # Boxes [0, 4] x [0, 2] and [3, 5] x [3, 5]: apart in the second dimension.
    assert iou.value == 0.0
    assert "base_embedding: 1 of its 6 values are missing; the drift is measured on the values present" in caplog.text


@pytest.mark.parametrize("base, comparison, message", [
    ([(0.0, 0.0), (1.0, 1.0, 1.0)], [(0.0, 0.0)],
     "^base_embedding: its vectors differ in dimension: row 0 has 2 components, row 1 has 3$"),
    ([(0.0, 0.0)], [(0.0, 0.0, 0.0)], "^comparison_embedding: its vectors have 3 components, those of base_embedding 2$"),
    ([(0.0, 0.0)], [], "^comparison_embedding: holds no embedding vector to measure drift on$"),
    ([], [(0.0, 0.0)], "^base_embedding: holds no embedding vector to measure drift on$"),
])
def test_unlike_dimensions_and_empty_sets_are_refused_naming_them(base, comparison, message):
    for metric in (encoding_drift, hypercube_iou):
        with pytest.raises(ValueError, match=message):
            metric(base_embedding=table(base), comparison_embedding=table(comparison), index_feature="item_id")


@pytest.mark.parametrize("base, message", [
    (pd.DataFrame({"item_id": [1, 2]}), "^No encoding columns found.$"),
    (pd.DataFrame({"item_id": [1, 2], "embedding": [np.zeros(0), np.zeros(0)]}),
     "^base_embedding: its vectors have no component; the set holds only its item column$"),
    (pd.DataFrame({"item_id": [1, 2], "embedding": [np.full(2, np.nan), np.full(2, np.nan)]}),
     "^base_embedding: every component of its vectors is missing$"),
], ids=["no vector column", "vectors without components", "every component missing"])
def test_a_set_without_vectors_is_refused_not_read_as_a_perfect_overlap(base, message):
    comparison = table([(0.0, 1.0), (1.0, 0.0)])
    for metric in (encoding_drift, hypercube_iou):
        with pytest.raises(ValueError, match=message):
            metric(base_embedding=base, comparison_embedding=comparison, index_feature="item_id")

