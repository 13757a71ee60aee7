"""help() of every public scan names each of its parameters with its default and what it means."""

from __future__ import annotations

import inspect
import re

import pytest

from ovix_vantrel.core.snapshots import EmbeddingsSnapshot, RecommenderSnapshot, Snapshot, TimeseriesSnapshot
from ovix_vantrel.core.snapshots._parameter_docs import _passed_keywords

SNAPSHOT_KINDS = (Snapshot, EmbeddingsSnapshot, RecommenderSnapshot, TimeseriesSnapshot)
SCANS = [(kind, name) for kind in SNAPSHOT_KINDS for name in dir(kind)
         if (name.startswith("scan_") or name == "unknown_missing_categories_scan") and callable(getattr(kind, name))]


def _documented_parameters(doc: str) -> dict:
    """The parameter entries of a docstring: name -> (what it says of the default, the meaning), an entry
    running on over the lines indented below it."""
    entries = {}
    for match in re.finditer(r"^( +)(?P<name>\w+) \((?P<default>.*?)\): (?P<meaning>.+(?:\n\1 +\S.*)*)", doc,
                             re.MULTILINE):
        entries[match["name"]] = (match["default"], " ".join(match["meaning"].split()))
    return entries


@pytest.mark.parametrize("kind, name", SCANS, ids=[f"{kind.__name__}.{name}" for kind, name in SCANS])
def test_every_parameter_of_a_public_scan_is_in_its_help_with_its_default(kind, name):
    operation = getattr(kind, name)
    documented = _documented_parameters(inspect.getdoc(operation))
    signature = inspect.signature(operation)
    for parameter in list(signature.parameters.values())[1:]:
        if parameter.kind is inspect.Parameter.VAR_KEYWORD:
            continue
        assert parameter.name in documented, f"{name} leaves {parameter.name} out of its help"
        default, meaning = documented[parameter.name]
        if parameter.default is inspect.Parameter.empty:
            assert default == "required"
        else:
            assert default.startswith("default ") and repr(parameter.default)[:20] in default
        assert len(meaning) > 15
    for keyword in _passed_keywords(operation):
        assert keyword in documented, f"{name} leaves its keyword {keyword} out of its help"


def test_the_walk_reaches_every_kind_of_scan():
    names = {name for _, name in SCANS}
    assert {"scan_outliers", "scan_drift_metrics", "scan_accuracy_metrics_rca", "scan_timeseries_metrics",
            "scan_expectations", "unknown_missing_categories_scan"} <= names
    assert len(SCANS) >= 30


@pytest.mark.parametrize("kind, name, parameter, says", [
    (Snapshot, "scan_outliers", "threshold", "z-score"),
    (Snapshot, "scan_outliers", "features", "continuous features"),
    (Snapshot, "scan_missing_data", "threshold", "share of a feature's values"),
    (Snapshot, "scan_drift_metrics", "bucket_type", "quantiles"),
    (Snapshot, "scan_drift_metrics", "number_of_bins", "bins"),
    (Snapshot, "scan_accuracy_metrics_rca", "positive_outcome_class", "positive_outcome_label"),
    (Snapshot, "scan_accuracy_metrics", "positive_outcome_label", "positive"),
    (RecommenderSnapshot, "scan_accuracy_metrics", "k", "top recommendations"),
])
def test_a_parameter_is_explained_in_the_words_of_its_scan(kind, name, parameter, says):
    assert says in _documented_parameters(inspect.getdoc(getattr(kind, name)))[parameter][1]


def test_the_embeddings_help_gives_the_bounds_the_scan_applies():
    from ovix_vantrel.core.metrics.encodings import reference_bounds

    meaning = _documented_parameters(inspect.getdoc(EmbeddingsSnapshot.scan_drift_metrics))["metric_thresholds"][1]
    for words in (f"{reference_bounds.SPLITS} random splits of the base", f"{reference_bounds.SPREADS:g} standard "
                  "deviations", f"needs {reference_bounds.MIN_BASE_VECTORS} vectors", *reference_bounds.LEARNED_METRICS):
        assert words in meaning
