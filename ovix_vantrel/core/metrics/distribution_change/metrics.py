"""Distribution-change metrics: p-values of two-sample tests on one numeric column."""

from __future__ import annotations

import logging
import math
import warnings
from typing import Any


from ovix_vantrel.core._histogram_bins import numeric_sample, numeric_samples
from ovix_vantrel.core.measures._ks import ks_2samp_pvalue
from ovix_vantrel.core.metrics._family import MetricFamily, MetricRecord
from ovix_vantrel.core.metrics.utils import with_handler

log = logging.getLogger(__name__)

# The bounds of SciPy's table of Anderson-Darling critical values: p-values beyond them are capped.
_CAPPED_P_VALUES = (0.001, 0.25)


class DistributionChangeMetric(MetricRecord[float]):
    __slots__ = ()


_family = MetricFamily("DISTRIBUTION_CHANGE_METRICS", DistributionChangeMetric)
(DISTRIBUTION_CHANGE_METRICS_REGISTRY, __DISTRIBUTION_CHANGE_METRIC_HANDLER_REGISTRY, proxy_distribution_change_metric,
 get_proxy_metric_handler, register_distribution_change_metric, distribution_change_metric,
 reset_metric_registry) = _family.names()


_with_distribution_change_handler = with_handler(get_proxy_function=get_proxy_metric_handler, arg_names=("dataset",))


@distribution_change_metric
@_with_distribution_change_handler
def anderson_darling(dataset: Any, comparison_dataset: Any) -> float:
    """p-value of the k-sample Anderson-Darling test on the present values of both samples; not a number
    when a sample holds no value, 1.0 when the test rejects its input otherwise."""
    from scipy import stats

    dataset, comparison_dataset = numeric_sample(dataset, "dataset"), numeric_sample(comparison_dataset, "comparison_dataset")
    if len(dataset) == 0 or len(comparison_dataset) == 0:
        # Nothing to compare is no evidence of "no change".
        return math.nan
    if len(dataset) + len(comparison_dataset) == 2 and dataset[0] != comparison_dataset[0]:
        # The statistic's variance divides by one less than the two values: SciPy's answer from three
        # values down is not a number, and it fails on two.
        return math.nan
    try:
        with warnings.catch_warnings():
            # SciPy warns on every p-value beyond its table (below 0.001 or above 0.25): the cap or floor is
            # worth a line in the log, not a warning per column on the user's console.
            warnings.filterwarnings("ignore", message="p-value (capped|floored)", category=UserWarning)
            # "midrank" is the test's default variant; naming it keeps SciPy from warning.
            result = stats.anderson_ksamp([dataset, comparison_dataset], variant="midrank")
    except ValueError:
        return 1.0
    if result.pvalue in _CAPPED_P_VALUES:
        log.debug(f"Anderson-Darling p-value capped at {result.pvalue} by SciPy's table")
    return float(result.pvalue)


@distribution_change_metric
@_with_distribution_change_handler
def kolmogorov_smirnov(dataset: Any, comparison_dataset: Any) -> float:
    """p-value of the two-sided two-sample Kolmogorov-Smirnov test on the present values of both
    samples: missing values are left out, as the drift scans leave them out."""
    return ks_2samp_pvalue(*numeric_samples(dataset, comparison_dataset, ("dataset", "comparison_dataset")))


_family.take_baseline()
__final_metric_counts = _family.final_counts
