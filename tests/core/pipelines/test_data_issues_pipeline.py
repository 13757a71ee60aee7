"""Data-issue detectors, the comparison of two datasets, and the two-dataset and single-dataset pipelines."""

import math

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.pipelines import IdentifyDataIssuesPipeline, IdentifySoloDatasetIssuesPipeline
from ovix_vantrel.core.pipelines.data_issues_pipeline import (
    TestDataDuplicationIssues,
    TestDataIssuesStep,
    TestMissingIDIssues,
)
from ovix_vantrel.core.pipelines.data_issues_pipeline import utils as detectors
from ovix_vantrel.core.pipelines.data_issues_pipeline.core import get_abstractdataset_issues, get_data_issues
from ovix_vantrel.core.pipelines.pipeline import PipelineState
from ovix_vantrel.core.store import Store


def _dataset(frame, cat=None, cont=None, ids=None, target="y"):
    return SimpleDatasetBuilder.from_split_dataframes(
        training=frame, target_feature=target, cat_features=cat, cont_features=cont, id_features=ids
    ).build()


def _is_no_threshold(pair):
    return len(pair) == 2 and all(math.isnan(bound) for bound in pair)


# ---------------------------------------------------------------- detectors

BASE = pd.DataFrame({"a": [1.0, 2.0, 3.0, 3.0], "c": ["x", "y", "z", "z"], "b": [5, 5, 5, 5]})


@pytest.mark.parametrize(
    "detector, comparison, expected",
    [
        (detectors.missing_features, BASE[["b", "c", "a"]], []),
        (detectors.missing_features, BASE[["c"]], ["a", "b"]),
        (detectors.unknown_features, BASE.assign(z=1, d=2), ["d", "z"]),
        (lambda b, c: detectors.categorical_feature_missing(b, c, "c"), BASE.assign(c=["x"] * 4), ["y", "z"]),
        (lambda b, c: detectors.categorical_feature_missing(b, c, "c"), BASE.iloc[:0], ["x", "y", "z"]),
        (lambda b, c: detectors.categorical_feature_unrecognized(b, c, "c"), BASE.assign(c=["w", "q", "x", "q"]),
         ["q", "w"]),
        (lambda b, c: detectors.continuous_feature_below_base_min(b, c, "a"), BASE.assign(a=[0.5, 9, 9, 9]), 0.5),
        (lambda b, c: detectors.continuous_feature_below_base_min(b, c, "a"), BASE, None),
        (lambda b, c: detectors.continuous_feature_below_base_min(b, c, "a"), BASE.assign(a=np.nan), None),
        (lambda b, c: detectors.continuous_feature_below_base_min(b, c, "a"), BASE.iloc[:0], None),
        (lambda b, c: detectors.continuous_feature_above_base_max(b, c, "a"), BASE.assign(a=[0, 0, 0, 7.5]), 7.5),
        (lambda b, c: detectors.identical_values(b, c, "a"), BASE.copy(), True),
        (lambda b, c: detectors.identical_values(b, c, "a"), pd.concat([BASE, BASE.iloc[:1]]), False),
        (lambda b, c: detectors.identical_values(b, c, "a"), BASE[["c"]], False),
        (lambda b, c: detectors.identical_values(b.iloc[:0], c, "a"), BASE.iloc[:0], True),
    ],
)
def test_detectors(detector, comparison, expected):
    assert detector(BASE, comparison) == expected


def test_identical_values_never_holds_with_a_missing_value():
    frame = BASE.assign(a=[1.0, np.nan, 3.0, 3.0])
    assert detectors.identical_values(frame, frame.copy(), "a") is False


# ---------------------------------------------------------------- comparison of two datasets

FRAME = pd.DataFrame(
    {"age": [20.0, 30.0, 40.0, 50.0], "city": ["a", "b", "c", "c"], "extra": [1.0, 2, 3, 4], "y": [0, 1, 0, 1]}
)


def _pair(**changes):
    base = _dataset(FRAME, cat=["city"], cont=["age", "extra"])
    other = FRAME.assign(**changes) if changes else FRAME.copy()
    cat = ["city"] + [name for name in changes if name not in FRAME and other[name].dtype == object]
    cont = [name for name in other if name not in cat and name != "y"]
    return base, _dataset(other, cat=cat, cont=cont)


def test_equal_datasets_give_identical_values_for_every_feature_and_the_target():
    base, other = _pair()
    issues = get_abstractdataset_issues(base, other)
    assert [(i.name, i.feature, i.value, i.segment) for i in issues] == [
        ("Identical values", name, "", "all") for name in ("age", "city", "extra", "y")
    ]


def test_differences_come_in_kind_then_feature_order():
    base, other = _pair(age=[10.0, 30, 40, 60], city=["a", "a", "q", "r"], zz=[1, 2, 3, 4])
    other_frame = other.to_dataframe().drop(columns=["extra"])
    other = _dataset(other_frame, cat=["city"], cont=["age", "zz"])
    found = [(i.name, i.feature, i.value) for i in get_abstractdataset_issues(base, other, identical_feature_filter=[])]
    assert found == [
        ("Missing feature", None, "extra"),
        ("Unrecognized feature", None, "zz"),
        ("Min value below base", "age", 10.0),
        ("Max value above base", "age", 60.0),
        ("Missing Value", "city", "b"),
        ("Missing Value", "city", "c"),
        ("Unrecognized Value", "city", "q"),
        ("Unrecognized Value", "city", "r"),
    ]



_DAYS = pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-03", "2020-01-04"])


@pytest.mark.parametrize(
    "base_values, other_values, missing, unrecognized",
    [
        ([_DAYS[0], _DAYS[1], _DAYS[2], _DAYS[2]], [_DAYS[0], _DAYS[3], pd.NaT, _DAYS[1]], _DAYS[2], _DAYS[3]),
        (["a", "b", "c", "c"], ["a", "q", None, "b"], "c", "q"),
        ([1.0, 2.0, 3.0, 3.0], [1.0, 5.0, np.nan, 2.0], 3.0, 5.0),
    ],
    ids=["times", "text", "numbers"],
)
def test_a_category_column_missing_a_value_only_in_the_comparison_tells_its_values(base_values, other_values, missing,
                                                                                   unrecognized):
    # The missing value is a value the base never held: told after the values that are there.
    base, other = (_dataset(pd.DataFrame({"d": values, "y": [0, 1, 0, 1]}), cat=["d"])
                   for values in (base_values, other_values))
    found = [(i.name, i.value) for i in get_abstractdataset_issues(base, other, identical_feature_filter=[])
             if i.feature == "d"]
    assert found[:2] == [("Missing Value", missing), ("Unrecognized Value", unrecognized)]
    assert len(found) == 3 and found[2][0] == "Unrecognized Value" and pd.isna(found[2][1])

@pytest.mark.parametrize(
    "options, names",
    [
        (dict(search_for_missing_features=False, search_for_unknown_features=False), {"Missing Value"}),
        (dict(missing_category_feature_filter=[]), {"Missing feature"}),
        (dict(missing_category_feature_filter=["age"]), {"Missing feature"}),
    ],
)
def test_switches_and_filters(options, names):
    base, other = _pair(city=["a", "a", "a", "a"])
    other = _dataset(other.to_dataframe().drop(columns=["extra"]), cat=["city"], cont=["age"])
    found = {i.name for i in get_abstractdataset_issues(base, other, identical_feature_filter=[], **options)}
    assert found == names


def test_search_options_given_by_position_mean_what_they_mean_by_name():
    base = BASE.assign(y=[0, 1, 0, 1])
    other = base.drop(columns=["b"]).assign(c=["x", "x", "w", "x"], extra=1)
    kinds = dict(categorical_features=["c"], continuous_features=["a", "b"])
    # After the frames and the feature kinds: missing, unknown, identical, range, missing and unknown categories.
    by_position = get_data_issues(base, other, ["c"], ["a", "b"], False, True, [], None, None, [])
    by_name = get_data_issues(
        base, other, **kinds, search_for_missing_features=False, identical_feature_filter=[],
        unknown_category_feature_filter=[],
    )
    found = [(i.name, i.feature, i.value) for i in by_position]
    assert found == [(i.name, i.feature, i.value) for i in by_name]
    assert {name for name, _, _ in found} == {"Unrecognized feature", "Missing Value"}
    # The step and the pipeline put the three category and range filters in another order.
    step = TestDataIssuesStep(None, None, True, False, ["a"], ["c"], [], None)
    assert step.identical_feature_filter == ["a"] and step.missing_category_feature_filter == ["c"]
    assert step.unknown_category_feature_filter == [] and step.range_feature_filter is None
    assert not step.search_for_unknown_features


def test_get_data_issues_on_frames_guesses_the_feature_kinds_from_the_base():
    base = pd.DataFrame({"n": np.arange(3000.0), "c": ["a", "b", "c"] * 1000})
    other = pd.DataFrame({"n": np.arange(3000.0) + 5, "c": ["a", "b", "d"] * 1000, "new": 1})
    found = [(i.name, i.feature, i.value) for i in get_data_issues(base, other)]
    assert found == [
        ("Unrecognized feature", None, "new"),
        ("Max value above base", "n", 3004.0),
        ("Missing Value", "c", "c"),
        ("Unrecognized Value", "c", "d"),
    ]


# ---------------------------------------------------------------- two-dataset pipeline


def _aggregates(pipeline):
    return {a.name: (a.total_issues_tested, a.issues_found) for a in pipeline.get_aggregate_issues()}


def test_pipeline_publishes_the_seven_aggregates_with_their_counts():
    base = _dataset(FRAME.assign(k=["u", "v", "w", "w"]), cat=["city", "k"], cont=["age", "extra"])
    other_frame = FRAME.assign(age=[20.0, 30, 40, 99], city=["a", "a", "a", "a"], k=["u", "u", "u", "u"], new=1)
    other = _dataset(other_frame, cat=["city", "k"], cont=["age", "extra", "new"])
    pipeline = IdentifyDataIssuesPipeline(datasets=[base, other], identical_feature_filter=[], filter_ids=["zz"])
    pipeline.run()
    # 4 exemplar features + target, 5 comparison features + target.
    assert _aggregates(pipeline) == {
        "identical_feature_values": (5, 0),
        "missing_feature": (5, 0),
        "unrecognized_feature": (6, 1),
        "missing_category": (5, 2),  # four missing categories of two features
        "unrecognized_category": (6, 0),
        "feature_value_below_minimum": (5, 0),
        "feature_value_above_maximum": (5, 1),
    }
    assert [a.name for a in pipeline.get_aggregate_issues()][0] == "identical_feature_values"
    assert all(_is_no_threshold(a.threshold) for a in pipeline.get_aggregate_issues())
    above = next(i for i in pipeline.get_issues_output() if i.name == "feature_value_above_maximum")
    assert (above.feature, above.value, above.threshold) == ("age", 99.0, (20.0, 50.0))
    unknown = next(i for i in pipeline.get_issues_output() if i.name == "unrecognized_feature")
    assert unknown.feature is None and unknown.value == "new" and _is_no_threshold(unknown.threshold)
    assert len(pipeline.get_dataissues_output()) == len(pipeline.get_issues_output()) == 6
    [segment] = pipeline.get_segments()
    assert (segment.name, segment.business_rule, segment.is_global, segment.number_of_samples) == ("all", "all", True, 4)
    pipeline.run()
    assert len(pipeline.get_segments()) == 1 and len(pipeline.get_issues_output()) == 6


def test_range_difference_of_a_column_without_exemplar_bounds_has_no_threshold():
    # A column continuous in both datasets that the exemplar does not list among its feature names
    # (as an id or date column marked continuous) has no bounds to offer, and must not fail the run.
    base, other = _pair(extra=[1.0, 2, 3, 9])

    class WithoutExtra(type(base)):
        @property
        def feature_names(self):
            return tuple(name for name in super().feature_names if name != "extra")

    base.__class__ = WithoutExtra
    pipeline = IdentifyDataIssuesPipeline(datasets=[base, other], identical_feature_filter=[])
    pipeline.run()
    above = next(i for i in pipeline.get_issues_output() if i.name == "feature_value_above_maximum")
    assert above.feature == "extra" and _is_no_threshold(above.threshold)


def test_issue_limit_keeps_counting():
    base = _dataset(FRAME.assign(p=1.0, q=1.0, r=1.0, s=1.0), cat=["city"], cont=["age", "extra", "p", "q", "r", "s"])
    other = _dataset(FRAME[["city", "y"]], cat=["city"])
    pipeline = IdentifyDataIssuesPipeline(datasets=(base, other), identical_feature_filter=[], issue_storage_limit=2)
    pipeline.run()
    assert len(pipeline.get_issues_output()) == 2 and len(pipeline.get_dataissues_output()) == 6
    assert _aggregates(pipeline)["missing_feature"] == (8, 6)


def test_given_store_lends_its_all_segment():
    store = Store()
    store.segment_masks = {"all": np.array([True, False])}
    store.segment_business_rules = {"all": "`age` > 0"}
    base, other = _pair()
    pipeline = IdentifyDataIssuesPipeline(datasets=[base, other], store=store)
    pipeline.run()
    [segment] = pipeline.get_segments()
    assert (segment.business_rule, segment.number_of_samples) == ("`age` > 0", 4)


@pytest.mark.parametrize("datasets, message", [
    (None, "needs a pair of Dataset objects"),
    ([], "needs a pair of Dataset objects"),
    (["a"], "not enough values to unpack"),
    (["a", "b", "c"], "too many values to unpack"),
])
def test_pipeline_needs_a_pair(datasets, message):
    with pytest.raises(ValueError, match=message):
        IdentifyDataIssuesPipeline(datasets=datasets)


# ---------------------------------------------------------------- single dataset

SOLO = pd.DataFrame({
    "a": [1.0, 5.0, 3.0, 3.0, 9.0],
    "b": [2.0, 4.0, 3.0, 3.0, 1.0],
    "k1": [1.0, np.nan, 3.0, np.nan, 5.0],
    "k2": ["p", "q", "r", "s", None],
    "y": [0, 1, 1, 1, 0],
})


def _solo(ids=("k1", "k2")):
    return _dataset(SOLO, cat=["k2"] if "k2" not in ids else [], cont=["a", "b"], ids=list(ids))


def test_solo_pipeline_with_every_check():
    pipeline = IdentifySoloDatasetIssuesPipeline(
        adataset=_solo(), orderings=[("a", "b"), ("a", "b", "x"), ("a", "y"), ("nope", "b")],
        filter_ids=None, duplicate_features_subset=["a", "b"],
    )
    pipeline.run()
    assert _aggregates(pipeline) == {"order_violation": (5, 2), "missing_id": (10, 3), "duplicate_record": (5, 2)}
    issues = pipeline.get_issues_output()
    # The pair (a, b) once, the target and an unknown column skipped.
    assert [(i.feature, i.value) for i in issues if i.name == "order_violation"] == [("a", 5.0), ("a", 9.0)]
    missing = [(i.feature, i.record) for i in issues if i.name == "missing_id"]
    assert missing == [("k1", "k2=q"), ("k1", "k2=s"), ("k2", "k1=5.0")]
    duplicates = [i for i in issues if i.name == "duplicate_record"]
    assert [i.value for i in duplicates] == [(3.0, 3.0), (3.0, 3.0)] and duplicates[0].feature is None
    assert all(_is_no_threshold(i.threshold) and i.segment == "all" for i in issues)
    [segment] = pipeline.get_segments()
    assert segment.number_of_samples == 5 and segment.is_global


def test_ordering_counts_every_tested_pair():
    frame = pd.DataFrame({"a": np.arange(100.0), "b": np.r_[np.zeros(60), np.full(40, 1e9)],
                          "c": np.zeros(100), "y": 0})
    pipeline = IdentifySoloDatasetIssuesPipeline(
        adataset=_dataset(frame, cont=["a", "b", "c"]), orderings=[("a", "b"), ("a", "c")],
        duplicate_features_subset=[],
    )
    pipeline.run()
    found = _aggregates(pipeline)["order_violation"]
    assert found == (200, 59 + 99)
    assert found[1] <= found[0]


def test_solo_pipeline_whose_steps_all_exit_early():
    frame = SOLO[["a", "b", "y"]]
    pipeline = IdentifySoloDatasetIssuesPipeline(
        adataset=_dataset(frame, cont=["a", "b"]), orderings=None, duplicate_features_subset=[]
    )
    pipeline.run()
    assert _aggregates(pipeline) == {"order_violation": (0, 0), "missing_id": (0, 0), "duplicate_record": (0, 0)}
    assert pipeline.get_segments() == [] and pipeline.get_issues_output() == []


def test_missing_id_filter_drops_primary_ids_and_unknown_names():
    dataset = _dataset(SOLO.assign(k3=1.0), cont=["a", "b"], ids=["k1", "k2", "k3"])
    assert TestMissingIDIssues(dataset, filter_ids=["k2", "k1", "z"], primary_ids=["k1"]).filter_ids == ["k2"]
    assert TestMissingIDIssues(dataset, primary_ids=["k1"]).filter_ids == ["k1", "k2", "k3"]


def test_duplicate_step_with_an_unknown_id_fails_the_run():
    step = TestDataDuplicationIssues(_solo(), id_features=["a"])
    pipeline = IdentifySoloDatasetIssuesPipeline(adataset=_solo())
    pipeline.steps = [step]
    with pytest.raises(ValueError, match="a is not a valid id feature."):
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED
