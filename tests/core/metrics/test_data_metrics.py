"""The categorical-data and distribution-change families."""

import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import ovix_vantrel.core.metrics.categorical_data as categorical_package
import ovix_vantrel.core.metrics.distribution_change as distribution_package
from ovix_vantrel.core.metrics.categorical_data import metrics as cm
from ovix_vantrel.core.metrics.categorical_data.metrics import CategoricalDataMetric
from ovix_vantrel.core.metrics.distribution_change import metrics as dm
from ovix_vantrel.core.metrics.distribution_change.metrics import DistributionChangeMetric


def test_categorical_registry_and_its_early_baseline():
    assert cm.CATEGORICAL_DATA_METRICS_REGISTRY == [cm.missing_categories]
    assert getattr(cm, "__final_metric_counts") == {"CATEGORICAL_DATA_METRICS": 0}
    assert [name for name in dir(categorical_package) if not name.startswith("_")] == ["metrics"]

    cm.categorical_data_metric(lambda dataset, comparison_dataset: 0)
    cm.reset_metric_registry()
    assert cm.CATEGORICAL_DATA_METRICS_REGISTRY == []
    assert cm.missing_categories(pd.Series(["a"]), pd.Series(["b"])) == CategoricalDataMetric("missing_categories", 1)


@pytest.mark.parametrize(
    "base, comparison, count",
    [
        (["a", "b"], ["a", "c", "d"], 2),
        (["a", "c", "d"], ["a", "b"], 1),
        (["a", None], [None, "a", "a"], 0),
        (["a"], [], 0),
        ([], ["x", "x", "y"], 2),
        # A declared category counts, used or not; one only the comparison's rows hold counts through a
        # type both sides share.
        (["a", "b"], pd.Categorical(["a"], categories=["a", "b", "z"]), 1),
        (pd.Categorical(["a"], categories=["a", "z"]), pd.Categorical(["a"], categories=["a", "z"]), 0),
        (["a", "b"], pd.Categorical(["a", "z"], categories=["a", "b", "z"]), 1),
        (pd.Categorical(["a", "b"], categories=["a", "b", "y", "z"]),
         pd.Categorical(["y", "z"], categories=["a", "b", "y", "z"]), 2),
        ([1, 2], [2.0, 3.0], 1),
    ],
)
def test_missing_categories(base, comparison, count):
    base = base if isinstance(base, pd.Categorical) else pd.Series(base, dtype=object)
    record = cm.missing_categories(pd.Series(base), pd.Series(comparison))
    assert record == CategoricalDataMetric("missing_categories", count)


@pytest.mark.parametrize("base, comparison", [(["a"], pd.Series(["a"])), (pd.Series(["a"]), pd.DataFrame({"c": ["a"]}))])
def test_missing_categories_needs_two_series(base, comparison):
    with pytest.raises(TypeError, match="Both dataset and comparison_dataset must be of type pandas Series."):
        cm.missing_categories(base, comparison)


@pytest.mark.parametrize("by_position", [True, False])
def test_categorical_handler_is_found_for_keyword_and_positional_columns(by_position):
    class Column(pd.Series):
        pass

    calls = []
    cm.proxy_categorical_data_metric("check_missing_categories", Column)(lambda *a, **k: calls.append((a, k)) or 7)
    cm.proxy_categorical_data_metric("missing_categories", pd.Series)(lambda *a, **k: 99)
    base, comparison = Column(["a"]), pd.Series(["b"])
    if by_position:
        record = cm.missing_categories(base, comparison)
        assert calls == [((base, comparison), {})]
    else:
        record = cm.missing_categories(dataset=base, comparison_dataset=comparison)
        assert calls == [((), {"dataset": base, "comparison_dataset": comparison})]
    assert record == CategoricalDataMetric("missing_categories", 7)
    assert cm.missing_categories(pd.Series(["a"]), pd.Series(["b"])).value == 1


def test_distribution_change_registry_package_and_reset():
    assert dm.DISTRIBUTION_CHANGE_METRICS_REGISTRY == [dm.anderson_darling, dm.kolmogorov_smirnov]
    assert getattr(dm, "__final_metric_counts") == {"DISTRIBUTION_CHANGE_METRICS": 2}
    assert distribution_package.__all__ == [
        "DISTRIBUTION_CHANGE_METRICS_REGISTRY", "DistributionChangeMetric", "proxy_distribution_change_metric",
        "get_proxy_metric_handler", "register_distribution_change_metric", "distribution_change_metric",
        "kolmogorov_smirnov", "anderson_darling", "reset_metric_registry"]
    extra = dm.distribution_change_metric(lambda dataset, comparison_dataset: 0.3)
    assert dm.DISTRIBUTION_CHANGE_METRICS_REGISTRY[2] is extra
    dm.reset_metric_registry()
    assert dm.DISTRIBUTION_CHANGE_METRICS_REGISTRY == [dm.anderson_darling, dm.kolmogorov_smirnov]


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize(
    "base, comparison, anderson, kolmogorov",
    [
        ([3, 3, 3], [3, 3], 1.0, 1.0),
        ([0.4], [0.2], math.nan, 1.0),  # one value a side: no Anderson-Darling statistic
        ([0.4, 0.6], [0.2], math.nan, None),
        (list(range(10)), list(range(10)), None, 1.0),
        (list(range(100)), list(range(100, 200)), "small", "small"),
    ],
)
def test_distribution_change_values(base, comparison, anderson, kolmogorov):
    ad = dm.anderson_darling(base, comparison)
    ks = dm.kolmogorov_smirnov(base, comparison)
    assert ad.name == "anderson_darling" and ks.name == "kolmogorov_smirnov"
    for value, expected in [(ad.value, anderson), (ks.value, kolmogorov)]:
        if expected == "small":
            assert value < 0.05
        elif expected is not None:
            assert value == expected or math.isnan(expected) and math.isnan(value)


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_distribution_change_agrees_with_scipy_on_random_samples():
    rng = np.random.default_rng(5)
    a, b = rng.normal(size=400), rng.normal(0.1, 1, size=300)
    assert dm.kolmogorov_smirnov(a, b).value == pytest.approx(stats.ks_2samp(a, b).pvalue, rel=1e-12)
    assert dm.anderson_darling(a, b).value == stats.anderson_ksamp([a, b]).pvalue


@pytest.mark.parametrize("sample, comparison", [([], [1.0, 2.0]), ([1.0, 2.0], []), ([np.nan, np.nan], [1.0, 2.0])])
def test_anderson_darling_of_a_sample_without_values_is_not_computable(sample, comparison):
    assert np.isnan(dm.anderson_darling(sample, comparison).value)


def test_distribution_change_dispatch_on_the_base_sample():
    class Sample(list):
        pass

    dm.proxy_distribution_change_metric("kolmogorov_smirnov", Sample)(lambda *a, **k: 0.42)
    dm.proxy_distribution_change_metric("anderson_darling", Sample)(lambda *a, **k: 0.11)
    assert dm.kolmogorov_smirnov(Sample([1.0]), [2.0]) == DistributionChangeMetric("kolmogorov_smirnov", 0.42)
    assert dm.kolmogorov_smirnov(dataset=Sample([1.0]), comparison_dataset=[2.0]).value == 0.42
    with pytest.raises(ValueError, match=r"\('dataset',\) were found in kwargs\."):
        dm.kolmogorov_smirnov(comparison_dataset=[1.0])
