"""What ``help()`` of a scan says about its parameters: each one, with its default from the signature
itself (so the text cannot drift from the code) and its meaning, from one table of meanings that the
scans of every snapshot kind share; a scan whose parameter means something of its own overrides it."""

from __future__ import annotations

import inspect
import textwrap
import typing
from typing import Any, Dict, Iterator, List, Tuple, TypeVar

_NONE_ALL = "None: all of them"
_MEASURES = ("a correlation measure by name (pearsons, spearmans, cramersv, rankbiserial, pointbiserial, "
             "epsilonSquare), one suited to those kinds of column")

MEANINGS: Dict[str, str] = {
    # tested intervals
    "thresholds": "maps a tested name to its (lower, upper) interval; names left out keep their default "
                  "interval (listed below)",
    "ignore_lower_threshold": "True leaves the lower bound of every interval untested; None, where it is the "
                              "default, lets each measure test the side on which it shows its fault",
    "ignore_upper_threshold": "True leaves the upper bound of every interval untested; None, where it is the "
                              "default, lets each measure test the side on which it shows its fault",
    "metric_filter": f"the names of the metrics to compute and test; {_NONE_ALL}",
    "issue_storage_limit": "the most issues the scan keeps in its results and records",
    # columns and labels
    "features": f"the feature columns to scan; {_NONE_ALL}",
    "positive_outcome_label": "the target label that counts as the positive (favourable) outcome",
    "negative_outcome_label": "the target label that counts as the negative outcome",
    "positive_outcome_class": "the target label that counts as the positive outcome (what positive_outcome_label "
                              "is to scan_accuracy_metrics); read only when the snapshot has no bias parameters",
    "negative_outcome_class": "the target label that counts as the negative outcome (what negative_outcome_label "
                              "is to scan_accuracy_metrics); read only when the snapshot has no bias parameters",
    # drift
    "drift_measures": f"the drift measures to compute, from the tested names below; {_NONE_ALL}",
    "concept_drift_measures": f"the concept-drift measures to compute, from the tested names below; {_NONE_ALL}",
    "number_of_bins": "how many bins a numeric feature's values fall into for the histogram measures (a whole "
                      "number from 1 to 1000); left out, the scan derives them from the data",
    "bucket_type": '"bins" (equal width over both datasets\' range, the default) or "quantiles" (at both '
                   "datasets' percentiles)",
    "max_tree_depth": "the deepest the segment search's trees grow",
    "max_depth": "the deepest the segment search's trees grow",
    "split_on_features": f"the columns the segment search may split on; {_NONE_ALL}",
    # segment search
    "minimum_segment_size": "the fewest rows a reported segment holds; None: a share of the rows",
    "find_most_granular": "True keeps only the most granular segments of each issue",
    "encoders": "label encoders by feature, that turn coded categories back into the categories shown",
    "rca_search_features": f"the columns the segment search may split on; {_NONE_ALL}",
    # leakage and bias sources
    "leakage_threshold": "the association (0 to 1) above which a feature is reported as leaking",
    "continuous_continuous_measure": f"the association measure of two continuous columns; {_MEASURES}",
    "categorical_categorical_measure": f"the association measure of two categorical columns; {_MEASURES}",
    "categorical_continuous_measure": f"the association measure of a categorical and a continuous column; "
                                      f"{_MEASURES}",
    "binary_continuous_measure": f"the association measure of a binary and a continuous column; {_MEASURES}",
    "auto": "True segments the rows by decision trees on the model's bias, False by clusters",
    "nr_groups": "how many clusters the rows are split into (without auto)",
    # data quality
    "threshold": "the bound above which the scan reports its finding",
    "orderings": "pairs (a, b) of columns whose values must keep a <= b in every row",
    "filter_ids": f"the id columns whose missing values are reported; {_NONE_ALL}",
    "search_for_missing_features": "True reports the features the comparison dataset lacks",
    "search_for_unknown_features": "True reports the comparison dataset's features the dataset lacks",
    "identical_feature_filter": f"the features checked for identical values in both datasets; {_NONE_ALL}",
    "missing_category_feature_filter": f"the features checked for categories the comparison lacks; {_NONE_ALL}",
    "unknown_category_feature_filter": f"the features checked for categories new in the comparison; {_NONE_ALL}",
    "range_feature_filter": f"the features checked for values beyond the dataset's range; {_NONE_ALL}",
    "duplicate_features_subset": f"the columns that make two rows duplicates; {_NONE_ALL}",
    # expectations, data changes and fingerprints
    "validator": "a Great Expectations validator holding an expectation suite",
    "context": "an existing Great Expectations context (with suite_name)",
    "suite_name": "the name of a suite in that context",
    "results": "an existing Great Expectations result object to make scan results from",
    "json_suite": "a suite defined in JSON form, as in a configuration file",
    "snapshot": "the snapshot whose dataset's profile gives the expectations",
    "group_by": "a column to group the rows by; each group is held to its own group's profile",
    "margin": "the error margin of the tests, from 0.0 to 1.0; the data-change bounds add to it the sampling "
              "error of the profiled rows, wider for a small group",
    "margin_per_field": "margins for named features, in place of margin",
    "other": "the snapshot whose table is compared (first) with this one's",
    "grouping": "how to group the data: one feature name, a list of feature names, or a grouping function",
    "metrics": f"the fingerprint metrics to run; {_NONE_ALL}",
    # recommender, embeddings and time series
    "relevance_threshold": "the score at or above which a recommendation or engagement counts as relevant",
    "k": "how many top recommendations per user the ranking metrics read",
    "threshold_interval": "the (lower, upper) interval of every metric that metric_thresholds does not name; "
                          "left out, the scan's built-in intervals",
    "metric_thresholds": "maps a metric name to its own (lower, upper) interval",
    "pred_test": "the model's scores of a test period, which the drift metrics compare with the scores; left "
                 "out, the drift metrics are not computed",
    "label_test": "the engagement of that test period",
    "threshold_lookup": "maps a profile name to a mapping of a result key to its (lower, upper) bounds, either "
                        "None for an open side; merged with the built-in table, a key given replacing only "
                        "that key's bounds",
    "period": "the number of observations in one seasonal cycle; left out, the one the dates' calendar implies "
              "(7 for days, 5 for business days, 52 for weeks, 12 for months, 4 for quarters, 24 for hours; 7 for "
              "undated values)",
    "nlags": "how many lags the autocorrelations reach; 10 when left out",
    "method": '"zscore" (when left out) or "iqr": the outlier rule',
    "z_threshold": "the z-score above which a value is an outlier (method zscore); 3.0 when left out",
    "lags": "the lag of the residuals' autocorrelation test; 10 when left out",
}

# Parameters whose meaning belongs to one scan.
OWN_MEANINGS: Dict[Tuple[str, str], str] = {
    ("scan_outliers", "threshold"): "the z-score above which a value is an outlier: its distance from its "
                                    "feature's mean, in standard deviations",
    ("scan_outliers", "features"): f"the continuous features whose values are scanned; {_NONE_ALL}",
    ("scan_missing_data", "threshold"): "the share of a feature's values (0 to 1) that may be missing; a feature "
                                        "with more missing is reported",
    ("scan_missing_data", "features"): f"the features whose missing values are counted; {_NONE_ALL}",
    ("scan_sparsity", "threshold"): "the share of the cells of the feature and target columns (0 to 1) that may be "
                                    "zero or missing; a dataset with more is reported as sparse",
    ("scan_drift_metrics", "features"): f"the features whose drift is measured; {_NONE_ALL}",
    ("scan_drift_metrics_rca", "features"): f"the features whose drift is searched for segments; {_NONE_ALL}",
    ("scan_concept_drift_metrics_rca", "features"): f"the features whose concept drift is searched; {_NONE_ALL}",
    ("scan_bias_sources", "minimum_segment_size"): "the smallest segment evaluated, as a share of the rows; None: "
                                                   "the search's default",
    ("scan_concept_drift_metrics", "number_of_bins"): "how many bins a continuous feature's values fall into",
    ("scan_duplicate_rows", "features"): f"the columns that make two rows duplicates; {_NONE_ALL}",
    ("unknown_missing_categories_scan", "features"): f"the categorical features checked; {_NONE_ALL}",
    ("scan_fingerprints", "margin"): "the error margin of the tests, from 0.0 to 1.0; the bounds of a mean, a sum, a "
                                     "standard deviation, a median, a least and a greatest value and a count of "
                                     "missing values add to it what two random samples of the two tables' sizes (of a "
                                     "group's rows, per group) give, so a random part of the other table passes them "
                                     "all about 19 times in 20; a count of distinct values gets the margin alone",
    ("scan_timeseries_metrics", "metric_filter"): f"the names of the profiles to compute and test; {_NONE_ALL}",
    ("scan_timeseries_metrics", "threshold"): "the autocorrelation above which a lag counts as a peak; 0.8 when "
                                              "left out",
    # Only the embeddings scan of that name takes it: the tabular one has its thresholds.
    ("scan_drift_metrics", "metric_thresholds"): "maps a metric name to its own (lower, upper) interval; left out, "
                                                 "encoding_drift and hypercube_iou are bounded from the base set "
                                                 "itself: each is measured between the two parts of 20 random "
                                                 "splits of the base (one part sized as the comparison, at most "
                                                 "half), and a value more than 5 standard deviations of these "
                                                 "beyond their mean (above for encoding_drift, below for "
                                                 "hypercube_iou) is drift, whatever the model, the dimension or "
                                                 "the length of the vectors; the base needs 10 vectors for it. "
                                                 "The parts are smaller than the two sets, and boxes of fewer "
                                                 "vectors overlap less, so hypercube_iou's bound leans towards "
                                                 "no issue, the more the smaller the sets: below about 100 "
                                                 "vectors a side read encoding_drift, whose bound is rescaled "
                                                 "to the sets' sizes",
}

_OPERATION_NAMES = ("unknown_missing_categories_scan",)


def _scan_operations(cls: type) -> Iterator[Tuple[str, Any]]:
    for name, member in vars(cls).items():
        if callable(member) and (name.startswith("scan_") or name in _OPERATION_NAMES):
            yield name, member


def _passed_keywords(operation: Any) -> List[str]:
    """The keys of the TypedDict that the operation's ``**kwargs: Unpack[...]`` declares."""
    declared = inspect.unwrap(operation)
    try:
        hints = typing.get_type_hints(declared, include_extras=True)
    except Exception:  # noqa: BLE001 - an annotation that does not resolve declares nothing to document
        return []
    for parameter in inspect.signature(declared).parameters.values():
        if parameter.kind is inspect.Parameter.VAR_KEYWORD and parameter.name in hints:
            arguments = typing.get_args(hints[parameter.name])
            if arguments and typing.is_typeddict(arguments[0]):
                return list(typing.get_type_hints(arguments[0]))
    return []


def _default(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def parameters_section(name: str, operation: Any) -> str:
    """The "Parameters" text of one scan: each parameter with its default and meaning."""
    entries: List[Tuple[str, str]] = []
    for parameter in list(inspect.signature(operation).parameters.values())[1:]:
        if parameter.kind in (inspect.Parameter.VAR_KEYWORD, inspect.Parameter.VAR_POSITIONAL):
            continue
        default = "required" if parameter.default is inspect.Parameter.empty else f"default {_default(parameter.default)}"
        entries.append((parameter.name, default))
    entries.extend((key, "keyword") for key in _passed_keywords(operation))
    lines = ["Parameters:"]
    for entry, default in entries:
        meaning = OWN_MEANINGS.get((name, entry), MEANINGS.get(entry))
        if meaning is None:
            raise LookupError(f"{name}: no meaning is written for its parameter {entry!r}")
        lines.append(textwrap.fill(f"{entry} ({default}): {meaning}.", width=100, initial_indent="    ",
                                   subsequent_indent="        "))
    return "\n".join(lines)


_Kind = TypeVar("_Kind", bound=type)


def document_parameters(cls: _Kind) -> _Kind:
    """Adds the "Parameters" text to the docstring of every scan of ``cls``, after its first paragraph."""
    for name, operation in _scan_operations(cls):
        doc = inspect.cleandoc(operation.__doc__ or "")
        head, _, rest = doc.partition("\n\n")
        section = parameters_section(name, operation)
        operation.__doc__ = "\n\n".join(part for part in (head, section, rest) if part)
    return cls
