"""Every snapshot operation on the models and frames users bring.

One table: each operation the library offers, on snapshots of a real library database, against the
kinds of model users fit (a scikit-learn `Pipeline` whose `ColumnTransformer` selects columns by
name, a model fitted on arrays, no model) and the kinds of frame they hold (text categories,
`category` columns, a column without values, integer column labels, a one-row validation split,
odd column names, a constant column). Each cell returns its three tables or refuses with a message
that says why; it leaves a completed or failed scan record, never a started one.
"""

from __future__ import annotations

import warnings
from typing import Any, Callable, Dict, List, Tuple

import numpy as np
import pandas as pd
import pytest
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder

from ovix_vantrel.core import projects
from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder
from ovix_vantrel.core.db.models import Scan as ScanRecord
from ovix_vantrel.core.db.models import ScanStatus
from ovix_vantrel.core.models import Model

SEX, LABEL = "sex", "y"


class Frames:
    """A frame kind: base and comparison frames, their column roles and the labels the model sees."""

    def __init__(self, kind: str) -> None:
        self.kind = kind
        self.base, self.comparison = self._frame(160, 1, shift=0.0), self._frame(120, 2, shift=1.0)
        self.text = [column for column in self.base.columns if column == "colour"]
        self.numbers = [column for column in self.base.columns if column not in (*self.text, SEX, LABEL)]
        if kind == "integer labels":
            names = {name: position for position, name in enumerate(self.base.columns)}
            self.base, self.comparison = self.base.rename(columns=names), self.comparison.rename(columns=names)
            self.text = [names[name] for name in self.text]
            self.numbers = [names[name] for name in self.numbers]
            self.sex, self.label = names[SEX], names[LABEL]
        else:
            self.sex, self.label = SEX, LABEL

    def _frame(self, rows: int, seed: int, shift: float) -> pd.DataFrame:
        rng = np.random.default_rng(seed)
        age = rng.normal(40 + 5 * shift, 10, rows)
        frame = pd.DataFrame({"age": age, "hours": rng.integers(20, 60, rows).astype(float)})
        if self.kind in ("text categories", "category dtype", "integer labels"):
            frame["colour"] = rng.choice(["red", "green", "blue"], rows)
            if self.kind == "category dtype":
                frame["colour"] = frame["colour"].astype("category")
        if self.kind == "all-missing column":
            frame["empty"] = np.nan
        if self.kind == "constant column":
            frame["constant"] = 1.0
        if self.kind == "odd names":
            frame = frame.rename(columns={"age": "age in years", "hours": "it's `hours`"})
            frame["größe"] = rng.normal(170, 10, rows)
        frame[SEX] = rng.integers(0, 2, rows)
        frame[LABEL] = ((age - 40) / 10 + rng.normal(0, 1, rows) > 0).astype(int)
        return frame

    def dataset(self, frame: pd.DataFrame, name: str, bias: BiasParams):
        cut = len(frame) - 1 if self.kind == "one-row split" else len(frame) * 2 // 3
        return BiasDatasetBuilder.datasets(
            training_features=frame.iloc[:cut], validation_features=frame.iloc[cut:], label=self.label,
            cat_col=self.text, cont_col=self.numbers, bias_params=bias, name=name, register_creation=False,
        )


def _model(frames: Frames, kind: str, features: pd.DataFrame, target: pd.Series) -> Any:
    if kind == "no model":
        return None
    columns = list(features.columns)
    by_name = kind == "pipeline by name"
    text = [name if by_name else columns.index(name) for name in frames.text]
    numbers = [name if by_name else columns.index(name) for name in columns if name not in frames.text]
    parts = [("numbers", SimpleImputer(), numbers)]
    if text:
        parts.append(("text", OneHotEncoder(handle_unknown="ignore"), text))
    estimator = make_pipeline(ColumnTransformer(parts), LogisticRegression(max_iter=300))
    estimator.fit(features if by_name else features.to_numpy(), target.to_numpy())
    return Model(model_fitted=estimator, model_label=kind)


FRAME_KINDS = ["text categories", "category dtype", "all-missing column", "integer labels", "one-row split",
               "odd names", "constant column"]
MODEL_KINDS = ["pipeline by name", "fitted on arrays", "no model"]

# Operations, their arguments (given the other snapshot of the same kinds), and whether a model
# changes what they do.
Operation = Tuple[str, Callable[[Any], Dict[str, Any]], bool]
OPERATIONS: List[Operation] = [
    ("scan_accuracy_metrics", lambda other: {}, True),
    ("scan_bias_metrics", lambda other: {}, True),
    ("scan_drift_metrics", lambda other: {}, False),
    ("scan_target_drift_metrics", lambda other: {}, False),
    ("scan_concept_drift_metrics", lambda other: {}, False),
    ("scan_target_leakage", lambda other: {}, False),
    ("scan_demographic_leakage", lambda other: {}, False),
    ("scan_sparsity", lambda other: {}, False),
    ("scan_outliers", lambda other: {}, False),
    ("scan_missing_data", lambda other: {}, False),
    ("unknown_missing_categories_scan", lambda other: {}, False),
    ("scan_distribution_change", lambda other: {}, False),
    ("scan_categorical_data_metrics", lambda other: {}, False),
    ("scan_mixed_datatypes", lambda other: {}, False),
    ("scan_duplicate_rows", lambda other: {}, False),
    ("scan_bias_sources", lambda other: {"nr_groups": 3}, True),
    ("scan_leakage", lambda other: {}, True),
    ("scan_target_leakage_comparison", lambda other: {}, False),
    ("scan_accuracy_metrics_rca", lambda other: {}, True),
    # Two metrics keep the table quick; the trees and the pipeline are the same for every metric.
    ("scan_bias_metrics_rca", lambda other: {"metric_filter": ["demographic_parity", "equal_opportunity"]}, True),
    ("scan_drift_metrics_rca", lambda other: {}, False),
    ("scan_target_drift_metrics_rca", lambda other: {}, False),
    ("scan_concept_drift_metrics_rca", lambda other: {"concept_drift_measures": ["kl_divergence"]}, False),
    ("scan_expectations", lambda other: {"json_suite": [{"expect_table_row_count_to_be_between": {"min_value": 1, "max_value": 150}}]},
     False),
    ("scan_fingerprints", lambda other: {"other": other}, False),
    ("scan_data_changes", lambda other: {"snapshot": other}, False),
]

CELLS = [
    pytest.param(operation, model_kind, frame_kind, id=f"{operation[0]}-{model_kind}-{frame_kind}")
    for operation in OPERATIONS
    for model_kind in (MODEL_KINDS if operation[2] else MODEL_KINDS[:1])
    for frame_kind in FRAME_KINDS
]

# The operations that need numbers and complete rows, and refuse text categories or missing values.
NUMERIC_ONLY = {"scan_bias_sources", "scan_leakage", "scan_target_leakage_comparison"}


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    """One library database for the whole table, in the test's own folder."""
    from ovix_vantrel.core.db.models import session as session_module

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(session_module, "_dsn", f"sqlite:///{tmp_path_factory.mktemp('library') / 'library.db'}")
        patch.setattr(session_module, "_engine", None)
        patch.setattr(session_module, "_Session", None)
        patch.setattr(session_module, "__migrated", False)
        yield session_module.get_session(), projects.open("scan table"), {}
        if session_module._Session is not None:
            session_module._Session.remove()
        if session_module._engine is not None:
            session_module._engine.dispose()


def _snapshots(library, model_kind: str, frame_kind: str):
    """(snapshot, other snapshot of the same kinds, frames), made once per pair of kinds."""
    _, project, made = library
    key = (model_kind, frame_kind)
    if key not in made:
        frames = Frames(frame_kind)
        bias = BiasParams(frames.sex, 1, 0, 1, 0)
        base = frames.dataset(frames.base, "base", bias)
        comparison = frames.dataset(frames.comparison, "comparison", bias)
        model = _model(frames, model_kind, base.features_training, base.target_training)
        made[key] = tuple(
            project.snapshots.create(name=f"{model_kind} {frame_kind} {n}", dataset=dataset,
                                     comparison_dataset=other, model=model, bias_params=bias)
            for n, (dataset, other) in enumerate(((base, comparison), (comparison, base)))
        ) + (frames,)
    return made[key]


def _check_refusal(name: str, model_kind: str, frames: Frames, message: str) -> None:
    """A refusal says why in the library's words: no model to predict with, or the columns that hold
    what the operation cannot take and what to do about them."""
    if "no model" in message:
        assert model_kind == "no model", message
        return
    assert name in NUMERIC_ONLY and "encoders" in message, message
    named = [column for column in frames.base.columns if repr(column) in message or f" {column}." in message]
    assert named and set(named) <= set(frames.text) | {"empty"}, message


@pytest.mark.parametrize("operation, model_kind, frame_kind", CELLS)
def test_every_operation_on_every_kind(library, operation, model_kind, frame_kind):
    session, _, _ = library
    name, arguments, _ = operation
    snapshot, other, frames = _snapshots(library, model_kind, frame_kind)
    before = session.query(ScanRecord).filter_by(snapshot_id=snapshot.id).count()
    result = None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = getattr(snapshot, name)(**arguments(other))
        except ValueError as refusal:
            _check_refusal(name, model_kind, frames, str(refusal))
    # A model given the kind of input it was fitted with has nothing to say about feature names.
    assert not [str(w.message) for w in caught if "feature names" in str(w.message)]

    session.expire_all()
    records = session.query(ScanRecord).filter_by(snapshot_id=snapshot.id).order_by(ScanRecord.start_time).all()
    new = records[before:]
    assert all(record.status is not ScanStatus.STARTED for record in records)
    if result is None:
        # Refused before it started, or recorded as failed with its end.
        assert not new or (len(new) == 1 and new[0].status is ScanStatus.FAILED and new[0].end_time is not None)
        return
    assert len(new) == 1 and new[0].status is ScanStatus.COMPLETED
    segments, issues, aggregates = result
    assert all(isinstance(table, pd.DataFrame) for table in result)
    for table in (issues, aggregates):
        if "measure" in table.columns:
            assert not [value for value in table["measure"] if callable(value)]
    if name == "scan_mixed_datatypes" and len(issues):
        # Only text can mix formats: a numeric column gives every text check its neutral value.
        assert set(issues["feature"]) <= set(frames.text)
