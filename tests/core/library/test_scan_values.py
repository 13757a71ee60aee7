"""Scans on data as users bring it, each value set beside the reference computed here: features with
missing values, small training sets, boolean and nullable boolean columns, text labels."""

from __future__ import annotations

import re

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from ovix_vantrel.core import projects
from ovix_vantrel.core.datasets.abstract_dataset import DatasetSegment
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.models import Model

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning", "ignore::RuntimeWarning")

# A chained range ("1 < `a` <= 2") is a simplified name's way of showing a range, not a condition.
_CHAINED_RANGE = re.compile(r"[0-9.e+-]+ < `")


def _flag_column(flags: pd.Series, kind: str) -> pd.Series:
    if kind == "bool":
        return flags
    if kind == "nullable boolean":
        column = flags.astype("boolean")
        column.iloc[::50] = pd.NA
        return column
    return flags.map({True: "yes", False: "no"}).astype("category")


@pytest.mark.parametrize("kind", ["bool", "nullable boolean", "category"])
def test_a_root_cause_segment_rule_selects_exactly_the_segment_rows(db, kind):
    """Labels are wrong on the held-out rows without the flag: the accuracy tree splits on the flag,
    and every rule it names, read back by the dataset's own conditions, selects the segment's rows."""
    rng = np.random.default_rng(0)
    rows = 2000
    data = pd.DataFrame({"a": rng.normal(0, 1, rows), "flag": rng.random(rows) < 0.7})
    data["y"] = (data["a"] > 0).astype(int)
    wrong = ~data["flag"] & (np.arange(rows) >= rows // 2)
    data.loc[wrong, "y"] = 1 - data.loc[wrong, "y"]
    data["flag"] = _flag_column(data["flag"], kind)
    dataset = SimpleDatasetBuilder.datasets(
        training_features=data.iloc[: rows // 2], validation_features=data.iloc[rows // 2:], label="y",
        cat_col=["flag"], cont_col=["a"], name="flags", register_creation=False,
    )
    model = Model(model_architecture=LogisticRegression(), model_label="lr")
    model.fit(dataset.features_training[["a"]], dataset.target_training)
    snapshot = projects.open("flags").snapshots.create(name="flags", dataset=dataset, model=model)
    segments, _, _ = snapshot.scan_accuracy_metrics_rca(metric_filter=["accuracy"])
    flag_rules = 0
    for rule, raw_rule, size in zip(segments["business_rule"], segments["raw_business_rule"],
                                    segments["number_of_samples"]):
        for text in (rule, raw_rule):
            if "`flag`" in text and not _CHAINED_RANGE.search(text):
                flag_rules += 1
                assert dataset.filter_count(text, DatasetSegment.VALIDATION) == size, text
    assert flag_rules
