import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.engine.anomaly_detection.detectors.feature_anomaly_detector import (
    IsolationForestFeatureDetector, MahalanobisFeatureDetector)
from ovix_vantrel.engine.anomaly_detection.detectors.multivariate_tests import (
    CorrelationTest, IsolationForestTest, MahalanobisTest)


def test_correlation_pairs_in_column_order():
    frame = pd.DataFrame({"a": [1, 2, 3, 4], "t": list("wxyz"), "b": [2, 4, 6, 8], "c": [4, 3, 2, 1.5]})
    result = CorrelationTest().run_test(frame)
    assert list(result) == ["test", "method", "correlations"] and result["method"] == "spearman"
    assert [r["columns"] for r in result["correlations"]] == [("a", "b"), ("a", "c"), ("b", "c")]
    assert [list(r) for r in result["correlations"]][0] == ["columns", "correlation_value", "warning"]
    assert [r["warning"] for r in result["correlations"]] == [True, True, True]  # -1.0 counts by its size


@pytest.mark.parametrize("method", ["Pearson", "kendall"])
def test_correlation_method_is_checked_even_without_pairs(method):
    with pytest.raises(ValueError, match=r"^Invalid method\. Choose either 'pearson' or 'spearman'\.$"):
        CorrelationTest(method=method).run_test(pd.DataFrame({"a": [1, 2]}))


def test_correlation_threshold_is_strict_and_undefined_is_no_warning():
    frame = pd.DataFrame({"a": [1.0, 2, 3, 4], "b": [1.0, 2, 3, 4], "k": [5.0, 5, 5, 5]})
    records = CorrelationTest(corr_threshold=1.0, method="pearson").run_test(frame)["correlations"]
    assert records[0]["warning"] is False
    assert np.isnan(records[1]["correlation_value"]) and records[1]["warning"] is False


def _with_gaps(dtype):
    """Two closely related columns, one with missing entries as a file with blank cells gives them."""
    rng = np.random.default_rng(11)
    days = rng.integers(0, 400, 60)
    frame = pd.DataFrame({"days": days, "weeks": days // 7 + rng.integers(0, 2, 60)})
    frame["days"] = frame["days"].astype(dtype)
    frame.loc[[2, 17, 40], "days"] = None
    return frame


@pytest.mark.parametrize("method", ["pearson", "spearman"])
@pytest.mark.parametrize("dtype", ["float64", "Int64"])
def test_correlation_of_a_column_with_missing_values_reads_its_complete_pairs(method, dtype):
    frame = _with_gaps(dtype)
    [record] = CorrelationTest(corr_threshold=0.9, method=method).run_test(frame)["correlations"]
    # The reference: pandas' own coefficient, taken over the rows where both columns hold a value.
    expected = frame.astype(float).corr(method=method).loc["days", "weeks"]
    assert expected > 0.95
    assert record["correlation_value"] == pytest.approx(expected, rel=1e-12)
    assert record["warning"] is True


@pytest.mark.parametrize("rows, reported", [(200, 5), (40, 1)])
def test_mahalanobis_reports_the_top_share_by_position(rows, reported):
    rng = np.random.default_rng(3)
    frame = pd.DataFrame(rng.normal(size=(rows, 2)), columns=["x", "y"], index=np.arange(rows) + 1000)
    found = MahalanobisTest(frame).run_test()["mahalanobis"]
    assert list(found) == ["outlier_count", "outlier_indices", "outlier_values"]
    assert found["outlier_count"] == reported and max(found["outlier_indices"]) < rows
    assert found["outlier_values"][0] == frame.iloc[found["outlier_indices"][0]].tolist()


def test_mahalanobis_lets_errors_through():
    frame = pd.DataFrame({"x": np.arange(50.0), "t": ["a"] * 50})
    with pytest.raises(ValueError):
        MahalanobisTest(frame).run_test()
    with pytest.raises(KeyError):
        MahalanobisTest(frame, features=["missing"]).run_test()


def test_isolation_forest_reports_labels_and_a_score_per_row():
    frame = pd.DataFrame({"x": [1.0, 1.1, 50.0], "t": list("abc")}, index=list("abc"))
    result = IsolationForestTest(contamination=0.3).run_test(frame)
    assert list(result) == ["test", "contamination", "n_estimators", "outliers", "outlier_count", "anomaly_scores"]
    assert set(result["outliers"]) <= set("abc") and len(result["anomaly_scores"]) == 3


def _cloud(rows=300, seed=5):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(rows, 3)), columns=["a", "b", "c"])
    frame.loc[17] = [9.0, -9.0, 9.0]
    frame["flag"] = True
    return frame


def test_mahalanobis_features_use_a_chi_square_cut():
    frame = _cloud()
    result = MahalanobisFeatureDetector().run_test(frame)
    assert list(result) == ["a", "b", "c"]
    assert 17 in result["a"]["outlier_indices"]
    # About 2.5% of a clean normal sample lies beyond the cut, not nearly every row.
    assert result["a"]["outlier_count"] < 0.06 * len(frame)
    assert result["b"]["outlier_values"][result["b"]["outlier_indices"].index(17)] == -9.0


@pytest.mark.parametrize("make", [lambda f: f.assign(d=f["a"]), lambda f: f.assign(k=1), lambda f: f[["a"]]])
def test_mahalanobis_features_survive_a_singular_covariance(make):
    result = MahalanobisFeatureDetector().run_test(make(_cloud()))
    assert 17 in next(iter(result.values()))["outlier_indices"]


def test_feature_detectors_without_numbers_and_with_labels():
    assert MahalanobisFeatureDetector().run_test(pd.DataFrame({"t": ["a"], "f": [True]})) == {}
    assert IsolationForestFeatureDetector().run_test(pd.DataFrame({"x": pd.Series([], dtype=float)})) == {}
    frame = _cloud().set_index(pd.date_range("2020-01-01", periods=300))
    result = IsolationForestFeatureDetector({"contamination": 0.01, "random_state": 0}).run_test(frame)
    assert pd.Timestamp("2020-01-18") in result["a"]["outlier_indices"]
    assert len({tuple(r["outlier_indices"]) for r in result.values()}) == 1
