"""Significance decisions: the moment tests, the evaluation rules and the decision walk."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from ovix_vantrel.engine.rca.data_diff.detailed_comparison_logic import DetailedComparisonLogic

LOGIC = DetailedComparisonLogic({})
STATISTICS = ("mean", "var", "skew", "kurt")
COLUMNS = (["feature"] + [f"{statistic}_{part}" for statistic in STATISTICS
                          for part in ("child", "parent", "diff", "p_value", "significant")]
           + [f"{statistic}_noise_level" for statistic in STATISTICS]
           + [f"{statistic}_family_level" for statistic in STATISTICS])


def normal_frame(seed: int, n: int = 200, **shift) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"b": rng.normal(size=n), "a": rng.normal(size=n), "target": rng.integers(0, 2, n)})
    return frame.assign(**{column: frame[column] + value for column, value in shift.items()})


# ---------------------------------------------------------------- moment tests
def test_moment_significance_table():
    child, parent = normal_frame(1, a=1.0), normal_frame(2)
    child.loc[0, "b"] = np.nan
    table = LOGIC.diff_moments_significance(child, parent)
    assert list(table.columns) == COLUMNS and list(table["feature"]) == ["a", "b"]
    b_child, b_parent = child["b"].dropna(), parent["b"]
    row = table.set_index("feature").loc["b"]
    expected = [(b_child.mean(), b_parent.mean()), (b_child.var(), b_parent.var()),
                (stats.skew(b_child, bias=False), stats.skew(b_parent, bias=False)),
                (stats.kurtosis(b_child, bias=False), stats.kurtosis(b_parent, bias=False))]
    for statistic, (of_child, of_parent) in zip(STATISTICS, expected):
        assert row[f"{statistic}_child"] == pytest.approx(of_child)
        assert row[f"{statistic}_diff"] == pytest.approx(of_child - of_parent)
        # 199 values that are not 199 of the parent's 200: no draw of the parent comes near them.
        assert row[f"{statistic}_significant"] == 1 and abs(row[f"{statistic}_diff"]) > row[f"{statistic}_noise_level"]
    a = table.set_index("feature").loc["a"]
    assert a["mean_significant"] == 1 and a["mean_diff"] == pytest.approx(child["a"].mean() - parent["a"].mean())
    assert table["mean_significant"].dtype.kind == "i"


@pytest.mark.parametrize("child, parent, features", [
    (pd.DataFrame({"x": [1.0, np.nan], "y": [1.0, 2.0]}), pd.DataFrame({"x": [1.0, 2.0], "y": [1.0, 3.0]}), ["x", "y"]),
    (pd.DataFrame({"s": ["a", "b"]}), pd.DataFrame({"s": ["a", "c"]}), []),
    (pd.DataFrame(), pd.DataFrame({"x": [1.0, 2.0]}), []),
])
def test_moment_significance_edges(child, parent, features):
    table = LOGIC.diff_moments_significance(child, parent)
    if not features:
        assert table.shape == (0, 0)
        return
    assert list(table["feature"]) == features
    single = table.iloc[0]
    assert single[COLUMNS[1:]].drop([c for c in COLUMNS if c.endswith("significant")]).isna().all()
    assert (single[[c for c in COLUMNS if c.endswith("significant")]] == 0).all()


def test_arrays_are_tested_by_position_and_exclusion_is_optional():
    rng = np.random.default_rng(3)
    table = LOGIC.diff_moments_significance(rng.normal(size=(30, 2)), rng.normal(size=(30, 3)), exclude_col=None)
    assert list(table["feature"]) == [0, 1]
    frame = normal_frame(4)
    assert list(LOGIC.diff_moments_significance(frame, frame, exclude_col="")["feature"]) == ["a", "b", "target"]


# ---------------------------------------------------------------- evaluation rules
def moment_rows(*flags):
    return pd.DataFrame([{"feature": f"f{i}", "mean_significant": m, "var_significant": v, "skew_significant": s,
                          "kurt_significant": k} for i, (m, v, s, k) in enumerate(flags)])


@pytest.mark.parametrize("table, triggered, features", [
    (pd.DataFrame(), False, []),
    (moment_rows((0, 1, 0, 0)), False, []),
    (moment_rows((0, 0, 0, 0), (0, 0, 1, 0), (1, 0, 0, 0), (0, 1, 0, 1)), True, ["f1", "f2", "f3"]),
])
def test_evaluate_moments(table, triggered, features):
    result, details = LOGIC.evaluate_moments(table)
    assert result is triggered and [detail["feature"] for detail in details] == features
    assert all(list(detail)[:2] == ["index", "feature"] for detail in details)


@pytest.mark.parametrize("series, threshold, expected", [
    (pd.Series(dtype=float), 0.05, (False, [])),
    (pd.Series({"a": 0.05, "b": -0.2, "c": 0.06}), 0.05, (True, [{"feature": "b", "mi_diff": -0.2},
                                                                 {"feature": "c", "mi_diff": 0.06}])),
    (pd.Series({"a": 0.05}), 0.05, (False, [])),
    (pd.Series({"a": np.nan, "b": np.nan}), 0.05, (False, [])),      # a side that could not measure it
])
def test_evaluate_mi(series, threshold, expected):
    assert LOGIC.evaluate_mi(series, threshold) == expected


def test_evaluate_corr_reads_above_the_diagonal_only():
    matrix = pd.DataFrame([[0.9, 0.2, np.nan], [0.5, 0.0, -0.15], [0.7, 0.1, 0.0]], index=list("abc"),
                          columns=list("abc"))
    assert LOGIC.evaluate_corr(matrix, 0.1) == (True, [{"feature_pair": ("a", "b"), "corr_diff": 0.2},
                                                       {"feature_pair": ("b", "c"), "corr_diff": -0.15}])
    assert LOGIC.evaluate_corr(matrix, 0.2) == (False, [])
    assert LOGIC.evaluate_corr(pd.DataFrame(), 0.1) == (False, [])


@pytest.mark.parametrize("table, expected", [
    (pd.DataFrame(), (False, [])),
    (pd.DataFrame({"feature": ["a"], "p_value": [0.01]}), (False, [])),
    (pd.DataFrame({"feature": ["a", "b"], "p_value": [0.5, 0.01], "significant_10": [0, 1]}),
     (True, [{"feature": "b", "p_value": 0.01, "significant_10": 1}])),
])
def test_evaluate_cv(table, expected):
    assert LOGIC.evaluate_cv(table) == expected


def test_evaluate_target_corr():
    table = pd.DataFrame({"child_corr": [0.5, 0.1], "p_value": [0.05, 0.01]},
                         index=pd.Index(["a", "b"], name="feature"))
    assert LOGIC.evaluate_target_corr(table, 0.05) == (True, [{"feature": "b", "child_corr": 0.1, "p_value": 0.01}])
    assert LOGIC.evaluate_target_corr(table.rename_axis(None), 0.05)[1][0]["feature"] == "b"
    assert LOGIC.evaluate_target_corr(table.drop(columns=["p_value"]), 0.05) == (False, [])


# ---------------------------------------------------------------- decisions
@pytest.fixture
def states(make):
    parent = make.data("parent", normal_frame(5), line=3)
    child = make.data("child", normal_frame(5, a=2.0), line=4, parents=[parent])
    return child, parent


def pair_record(child, parent, diffs, **extra):
    return {"child_state": child, "parent_state": parent, "raw_child_metrics": {}, "raw_parent_metrics": {},
            "diffs": diffs, **extra}


def test_decisions_per_metric(states):
    child, parent = states
    diffs = {"moments": pd.DataFrame({"diff": [1.0]}), "mi": pd.Series({"a": 0.01}),
             "corr_det": np.float64(0.5), "corr_avg": 0.1, "cv": pd.DataFrame(), "mean": "Unknown metric 'mean'",
             "target_corr": 3}
    decisions = DetailedComparisonLogic({"chain": {0: pair_record(child, parent, diffs),
                                                   1: {"child_state": parent, "info": "No parent above index 1"}},
                                         "empty": {}}).make_decisions()
    assert list(decisions) == ["chain", "empty"] and decisions["empty"] == {}
    assert decisions["chain"][1] == {"info": "No parent above index 1"}
    step = decisions["chain"][0]["decisions"]
    assert list(step) == list(diffs)
    moments = step["moments"]
    assert list(moments) == ["triggered", "message", "triggered_features", "child_metadata", "parent_metadata"]
    assert moments["triggered"] and moments["message"] == "Significant difference in moments"
    assert [detail["feature"] for detail in moments["triggered_features"]] == ["a"]
    assert moments["child_metadata"] == {"uuid": str(child.state_id), "line_no": 4, "state_name": "child"}
    assert moments["parent_metadata"] == {"uuid": str(parent.state_id), "line_no": 3, "state_name": "parent"}
    assert step["mi"] == {"triggered": False, "message": "OK", "triggered_features": [], "child_metadata": {},
                          "parent_metadata": {}}
    assert step["corr_det"]["triggered_features"] == [{"corr_det": 0.5}]
    assert step["corr_det"]["message"] == "Significant difference in correlation determinant"
    assert step["corr_avg"]["message"] == "OK"  # equal to the threshold does not trigger
    assert step["cv"]["message"] == "OK"
    assert step["mean"]["message"] == "Metric mean not evaluated"
    assert step["target_corr"]["message"] == "Metric target_corr not evaluated"  # an integer is no float


def test_moments_leave_out_the_steps_target_column(states, make):
    # The target of the differential changed; a feature that happens to be called "target" did not.
    parent_frame = normal_frame(7).rename(columns={"target": "label"}).assign(target=np.arange(200.0))
    child_frame = parent_frame.assign(label=parent_frame["label"] + 5.0)
    parent = make.data("parent", parent_frame, line=1)
    child = make.data("child", child_frame, line=2, parents=[parent])
    diffs = {"moments": pd.DataFrame({"diff": [0.0]})}
    with_target = DetailedComparisonLogic({"c": {0: pair_record(child, parent, diffs, target_column="label")}})
    assert with_target.make_decisions()["c"][0]["decisions"]["moments"]["triggered"] is False
    # Records that do not say which column was the target fall back to one named "target".
    without = DetailedComparisonLogic({"c": {0: pair_record(child, parent, diffs)}})
    assert [d["feature"] for d in without.make_decisions()["c"][0]["decisions"]["moments"]["triggered_features"]] \
        == ["label"]


def test_missing_states_and_diffs(states):
    decisions = DetailedComparisonLogic({"c": {0: {"diffs": {"moments": pd.DataFrame()}}, 1: {}}}).make_decisions()
    assert decisions["c"][0]["decisions"]["moments"]["message"] == "OK"
    assert decisions["c"][1] == {"decisions": {}}
    chain_results = {"c": {0: pair_record(*states, {"moments": pd.DataFrame()})}}
    logic = DetailedComparisonLogic(chain_results)
    assert logic.make_decisions() == logic.make_decisions()


def test_frames_of_other_libraries_are_tested_through_their_pandas_view():
    pl = pytest.importorskip("polars")
    from ovix_vantrel.engine.entities.scanner.datastate_objects import PolarsDataFrameState

    parent_frame = normal_frame(8)
    parent = PolarsDataFrameState(line_no=1, value=pl.from_pandas(parent_frame), names={"p"}, state_name="p")
    child = PolarsDataFrameState(line_no=2, value=pl.from_pandas(parent_frame.assign(a=parent_frame["a"] + 2)),
                                 names={"c"}, state_name="c")
    decisions = DetailedComparisonLogic({"c": {0: pair_record(child, parent, {"moments": pd.DataFrame()})}})
    moments = decisions.make_decisions()["c"][0]["decisions"]["moments"]
    assert moments["triggered"] and {row["feature"] for row in moments["triggered_features"]} == {"a"}
