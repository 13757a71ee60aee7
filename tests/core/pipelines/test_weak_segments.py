"""The accuracy root cause reports a weak segment as one rule: a planted segment comes back whole, with
only the issues it makes, on a synthetic table and on a public one; found leaves that slice one column
are merged into the one rule that covers them."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder

from ovix_vantrel.core import projects
from ovix_vantrel.core.algorithms import OvixMetricDecisionTreePandas
from ovix_vantrel.core.algorithms._merged_leaves import merge_found_leaves
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.datasets.abstract_dataset import DatasetSegment
from ovix_vantrel.core.metrics.accuracy import accuracy
from ovix_vantrel.core.models import Model

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning", "ignore::RuntimeWarning")

ADULT = Path(__file__).resolve().parents[1] / "data" / "adult_sample.csv"


def _planted_table(rows: int, seed: int) -> pd.DataFrame:
    """Nine numbers and a region; the label follows f1, and f0 moves where f3 > 0.8 in the north."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({f"f{k}": rng.normal(0, 1 + k / 10, rows) for k in range(9)})
    frame["region"] = rng.choice(["east", "north", "south", "west"], rows)
    frame["y"] = (frame["f1"] + rng.normal(0, 1, rows) > 0).astype(int)
    return frame


def _weak_segment_scan(training: pd.DataFrame, validation: pd.DataFrame, planted: np.ndarray, label: str,
                       categorical, continuous, **outcomes):
    """The validation rows' labels flipped where ``planted``; the scan's issues and the rows each selects."""
    validation = validation.copy()
    validation.loc[planted, label] = np.where(validation.loc[planted, label] == validation[label].unique()[0],
                                              validation[label].unique()[1], validation[label].unique()[0])
    dataset = SimpleDatasetBuilder.datasets(
        training_features=training, validation_features=validation, label=label, cat_col=categorical,
        cont_col=continuous, name="weak", register_creation=False,
    )
    encoded = ColumnTransformer(
        [("category", make_pipeline(SimpleImputer(strategy="most_frequent"), OneHotEncoder(handle_unknown="ignore")),
          categorical)],
        remainder="passthrough",
    )
    model = Model(model_architecture=make_pipeline(encoded, LogisticRegression(max_iter=500)), model_label="lr")
    model.fit(dataset.features_training, dataset.target_training)
    snapshot = projects.open("weak").snapshots.create(name="weak", dataset=dataset, model=model)
    segments, issues, _ = snapshot.scan_accuracy_metrics_rca(**outcomes)
    rules = dict(zip(segments["name"], segments["business_rule"]))
    found = []
    for name, metric in zip(issues["segment"], issues["metric"]):
        rows = dataset.get_eval(DatasetSegment.VALIDATION, rules[name])
        found.append((metric, rules[name], np.asarray(rows, dtype=bool)))
    return found


def _precision_recall(rows: np.ndarray, planted: np.ndarray):
    hits = (rows & planted).sum()
    return hits / rows.sum(), hits / planted.sum()


def test_a_planted_weak_segment_comes_back_as_one_rule_with_only_its_issue(db):
    frame = _planted_table(24_000, seed=7)
    training, validation = frame.iloc[:12_000], frame.iloc[12_000:].reset_index(drop=True)
    planted = ((validation["f3"] > 0.8) & (validation["region"] == "north")).to_numpy()
    validation = validation.assign(f0=np.where(planted, validation["f0"] + 1.5, validation["f0"]))
    found = _weak_segment_scan(training, validation, planted, "y", ["region"], [f"f{k}" for k in range(9)])
    # The model's true-positive and true-negative rates are low on either side of its own boundary in
    # f1, where it errs no more than anywhere: those are no weak segments.
    assert [metric for metric, _, _ in found] == ["accuracy"], [rule for _, rule, _ in found]
    _, rule, rows = found[0]
    assert "`f3` >" in rule and "north" in rule and " and " in rule and rule.count(" and ") == 1
    precision, recall = _precision_recall(rows, planted)
    assert precision >= 0.99 and recall >= 0.99


def test_a_planted_weak_segment_of_a_public_table_comes_back_as_one_rule(db):
    frame = pd.read_csv(ADULT)
    label = "income-per-year"
    categorical = [name for name in frame.columns if frame[name].dtype == object and name != label]
    continuous = [name for name in frame.columns if name not in categorical and name != label]
    training, validation = frame.iloc[:1500], frame.iloc[1500:].reset_index(drop=True)
    planted = ((validation["age"] > 45) & (validation["sex"] == "Male")).to_numpy()
    found = _weak_segment_scan(training, validation, planted, label, categorical, continuous,
                               positive_outcome_class=">50K", negative_outcome_class="<=50K")
    accuracy_rules = [(rule, rows) for metric, rule, rows in found if metric == "accuracy"]
    assert len(accuracy_rules) == 1
    rule, rows = accuracy_rules[0]
    precision, recall = _precision_recall(rows, planted)
    assert precision >= 0.99 and recall >= 0.99, rule


@pytest.mark.parametrize("upper", [True, False], ids=["above", "at most"])
def test_found_leaves_slicing_one_column_merge_into_the_rule_that_covers_them(upper):
    """Accuracy falls as `a` moves away from 0.5: a tree scored by its worst side peels the far end off in
    slices, which merge into one leaf holding their rows, scored afresh, the rest of the tree relinked."""
    rng = np.random.default_rng(0)
    rows = 20_000
    x = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.normal(size=rows)})
    y = (rng.random(rows) < 0.8).astype(int)
    distance = (x["a"] - 0.5).to_numpy() if upper else (-0.5 - x["a"]).to_numpy()
    wrong = (distance > 0) & (rng.random(rows) < 0.5 + 0.4 * np.tanh(distance))
    predictions = np.where(wrong, 1 - y, y)
    tree = OvixMetricDecisionTreePandas(x=x, y=pd.DataFrame({"y": y}), predictions=predictions, metric=accuracy,
                                        maximize=False, threshold=0.6, min_samples=400, continuous=["a", "b"])
    tree.build_decision_tree()
    before = tree.get_segments()
    covered = np.zeros(rows, dtype=bool)
    for summary in before.values():
        covered |= np.asarray(summary.business_rule_or_mask, dtype=bool)
    assert len(before) > 3

    assert merge_found_leaves(tree) == len(before) - 1
    (rule, summary), = tree.get_segments().items()
    mask = np.asarray(summary.business_rule_or_mask, dtype=bool)
    assert (mask == covered).all() and summary.number_of_samples == covered.sum()
    assert summary.score == pytest.approx((predictions[mask] == y[mask]).mean())
    assert rule.count("`a`") == 1 and ("`a` >" in rule) == upper
    # The list is a tree again: every node but the root has a parent listing it among its children.
    for index, node in enumerate(tree.nodes[1:], start=1):
        assert index in tree.nodes[node.parent_index].child_indices
    assert len({id(node) for node in tree.nodes}) == len(tree.nodes)


@pytest.mark.parametrize("share", [0.3, 0.5, 0.7], ids=lambda share: f"b=1 in {share:.0%}")
def test_a_found_node_that_split_off_sound_rows_is_not_reported_beside_its_weak_side(share):
    """Rows with a > 0.5 fall below the bound as a whole, being mostly wrong where b = 1 and nearly all right
    where b = 0: the node grows on, its b = 1 side is the weak segment, and the node is no second one."""
    rng = np.random.default_rng(0)
    rows = 20_000
    x = pd.DataFrame({"a": rng.normal(size=rows), "b": (rng.random(rows) < share).astype(float),
                      "c": rng.normal(size=rows)})
    y = rng.integers(0, 2, rows)
    weak = ((x["a"] > 0.5) & (x["b"] == 1)).to_numpy()
    predictions = np.where(np.where(weak, rng.random(rows) < 0.6, rng.random(rows) < 0.05), 1 - y, y)
    tree = OvixMetricDecisionTreePandas(x=x, y=pd.DataFrame({"y": y}), predictions=predictions, metric=accuracy,
                                        maximize=False, threshold=0.8, min_samples=400, continuous=["a", "b", "c"])
    tree.weighs_side_sizes = True
    tree.build_decision_tree()
    (rule, summary), = tree.get_segments().items()
    precision, recall = _precision_recall(np.asarray(summary.business_rule_or_mask, dtype=bool), weak)
    assert precision >= 0.99 and recall >= 0.99, rule
