"""Decisions, per lineage step and metric, on whether the data changed significantly."""

from __future__ import annotations

import math
import warnings
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.engine.rca.data_diff.subset_null import STATISTICS, ColumnSums, subset_test

Evaluation = Tuple[bool, List[Dict[str, Any]]]
DEFAULT_TARGET = "target"
MOMENT_FLAGS = ("mean_significant", "skew_significant", "kurt_significant")
MESSAGES = {
    "moments": "Significant difference in moments",
    "mi": "Significant difference in MI",
    "corr": "Significant difference in correlation",
    "corr_det": "Significant difference in correlation determinant",
    "corr_avg": "Significant average difference in correlation",
    "cv": "Significant difference in CV",
    "target_corr": "Significant change in target-feature correlation",
}


def _flag(p_value: float, alpha: float) -> int:
    return int(bool(p_value < alpha))


def _empty_moment_row(feature: Any) -> Dict[str, Any]:
    row: Dict[str, Any] = {"feature": feature}
    for statistic in STATISTICS:
        row.update({f"{statistic}_child": np.nan, f"{statistic}_parent": np.nan, f"{statistic}_diff": np.nan,
                    f"{statistic}_p_value": np.nan, f"{statistic}_significant": 0})
    row.update({f"{statistic}_noise_level": np.nan for statistic in STATISTICS})
    row.update({f"{statistic}_family_level": np.nan for statistic in STATISTICS})
    return row


def _moment_row(feature: Any, child: np.ndarray, parent: np.ndarray, parent_sums: ColumnSums,
                alpha: float) -> Dict[str, Any]:
    if len(child) < 2 or len(parent) < 2:
        return _empty_moment_row(feature)
    with np.errstate(all="ignore"), warnings.catch_warnings():
        # Degenerate samples (a constant feature) give NaN statistics, which flag nothing.
        warnings.simplefilter("ignore", RuntimeWarning)
        # Each side's mean, variance, skewness and excess kurtosis (as SciPy's bias-corrected ones) from
        # the power sums of one native call; the parent's serve its tests as well.
        child_values = ColumnSums.of(child).statistics()
        parent_values = parent_sums.statistics()
    test = subset_test(child, parent, child_values - parent_values, alpha, parent_sums)
    row: Dict[str, Any] = {"feature": feature}
    for i, statistic in enumerate(STATISTICS):
        p_value = float(test.p_values[i])
        row.update({f"{statistic}_child": float(child_values[i]), f"{statistic}_parent": float(parent_values[i]),
                    f"{statistic}_diff": float(child_values[i] - parent_values[i]),
                    f"{statistic}_p_value": p_value, f"{statistic}_significant": _flag(p_value, alpha)})
    row.update({f"{statistic}_noise_level": float(test.noise_levels[i]) for i, statistic in enumerate(STATISTICS)})
    row.update({f"{statistic}_family_level": np.nan for statistic in STATISTICS})
    return row


def _judged_as_family(rows: List[Dict[str, Any]], samples: List[Tuple[np.ndarray, np.ndarray, ColumnSums]],
                      alpha: float) -> None:
    """Every moment of every feature of one comparison judged as one family, by the step-down over their
    p-values (Holm's): the table's verdict then holds `alpha` however many features it weighs, where each
    moment at `alpha` alone flags some moment of most random parts of a wide table. A moment past its own
    level is tested again with the draws its family's strictest step needs; each flagged moment's
    ``..._family_level`` is the difference random draws exceed with the share of its step (infinite where
    the step-down stopped before it: no difference of it would have been flagged)."""
    tested = [(position, i) for position, row in enumerate(rows) for i, statistic in enumerate(STATISTICS)
              if not np.isnan(row[f"{statistic}_p_value"])]
    size = len(tested)
    if size == 0:
        return
    strictest = alpha / size
    refined: Dict[int, np.ndarray] = {}
    p_values = {}
    for position, i in tested:
        row, statistic = rows[position], STATISTICS[i]
        if row[f"{statistic}_p_value"] < alpha and position not in refined:
            child, parent, parent_sums = samples[position]
            refined[position] = subset_test(child, parent, _differences(row), strictest, parent_sums).p_values
        p_values[position, i] = float(refined[position][i]) if position in refined else 1.0
    order = sorted(tested, key=lambda key: p_values[key])
    rejecting = True
    for step, (position, i) in enumerate(order):
        row, statistic = rows[position], STATISTICS[i]
        share = alpha / (size - step)
        if rejecting and p_values[position, i] < share:
            # Decided by the draws of the step's own share, so that a flag is a difference beyond the
            # family level it states.
            child, parent, parent_sums = samples[position]
            step_test = subset_test(child, parent, _differences(row), share, parent_sums)
            rejecting = bool(step_test.p_values[i] < share)
            row[f"{statistic}_family_level"] = float(step_test.noise_levels[i])
        else:
            rejecting = False
            row[f"{statistic}_family_level"] = math.inf
        row[f"{statistic}_significant"] = int(rejecting)


def _differences(row: Dict[str, Any]) -> np.ndarray:
    return np.array([row[f"{statistic}_diff"] for statistic in STATISTICS], dtype=np.float64)


def _values(column: pd.Series) -> np.ndarray:
    # The tests want floating-point samples: some of them cannot work on integer arrays. A column of
    # floats is read in place, and copied only to leave out its missing values.
    values = column.to_numpy(dtype=np.float64, na_value=np.nan) if column.dtype == object or \
        isinstance(column.dtype, pd.api.extensions.ExtensionDtype) else column.to_numpy(dtype=np.float64)
    missing = np.isnan(values)
    return values[~missing] if missing.any() else values


def _state_table(state: Any) -> Any:
    if state is None or not hasattr(state, "value"):
        return pd.DataFrame()
    value = state.value
    if hasattr(value, "columns") and not isinstance(value, pd.DataFrame) and hasattr(state, "dataframe"):
        # Frames of other libraries are tested through the state's pandas view of them.
        return state.dataframe
    return value


def _metadata(state: Any) -> Dict[str, Any]:
    metadata: Dict[str, Any] = {}
    if state is None:
        return metadata
    if hasattr(state, "state_id"):
        metadata["uuid"] = str(state.state_id)
    if hasattr(state, "line_no"):
        metadata["line_no"] = state.line_no
    if hasattr(state, "state_name"):
        metadata["state_name"] = state.state_name
    return metadata


def _is_float(value: Any) -> bool:
    # numpy's double derives from float; integers and single-precision numbers are not evaluated.
    return isinstance(value, float)


class DetailedComparisonLogic:
    """Turns chain results into decisions per chain, step and metric.

    Parameters:
        chain_results: what ``ChainDifferential.run_full_chain_analysis`` returns (chain name -> step index
            -> that step's record); ``make_decisions`` gives the decisions.
    """

    def __init__(self, chain_results: Dict[str, Dict[int, Dict[str, Any]]]):
        self.chain_results = chain_results

    # ------------------------------------------------------------------ moment tests
    def diff_moments_significance(self, df_child: Any, df_parent: Any, exclude_col: Optional[str] = DEFAULT_TARGET,
                                  alpha: float = 0.1) -> pd.DataFrame:
        """Per numeric feature, the child's mean, variance, skewness and excess kurtosis against the
        parent's. The child is judged as rows drawn from its parent: each difference is set against those
        of random subsets of the parent's values of the child's size (``subset_null``); its ``..._noise_level``
        is the difference such subsets exceed with probability `alpha`. The moments of all features are
        judged as one family, so that random parts of a table are flagged at `alpha` at most, however many
        features it holds: a difference is significant where it passes the step-down over the family's
        p-values, that is where it exceeds its ``..._family_level``, beside its own noise level."""
        if not hasattr(df_child, "columns"):
            df_child = pd.DataFrame(df_child)
        if not hasattr(df_parent, "columns"):
            df_parent = pd.DataFrame(df_parent)
        if exclude_col and exclude_col in df_child.columns:
            df_child = df_child.drop(columns=[exclude_col])
        if exclude_col and exclude_col in df_parent.columns:
            df_parent = df_parent.drop(columns=[exclude_col])
        child_numeric = set(df_child.select_dtypes(include=[np.number]).columns)
        parent_numeric = set(df_parent.select_dtypes(include=[np.number]).columns)
        features = sorted(child_numeric & parent_numeric)
        # Each feature's values, and its parent's sums, which every test of the feature reads.
        samples = [(child, parent, ColumnSums.of(parent)) for child, parent in
                   ((_values(df_child[feature]), _values(df_parent[feature])) for feature in features)]
        rows = [_moment_row(feature, *sample, alpha) for feature, sample in zip(features, samples)]
        _judged_as_family(rows, samples, alpha)
        return pd.DataFrame(rows)

    # ------------------------------------------------------------------ evaluation rules
    def evaluate_moments(self, diff_df: pd.DataFrame) -> Evaluation:
        if diff_df.empty:
            return False, []
        table = diff_df.reset_index()
        mask = np.logical_or.reduce([table[flag] == 1 for flag in MOMENT_FLAGS])
        return bool(mask.any()), table[mask].to_dict(orient="records")

    def evaluate_mi(self, diff_series: pd.Series, threshold: float) -> Evaluation:
        if diff_series.empty:
            return False, []
        masked = diff_series[diff_series.abs() > threshold]
        return (not masked.empty), [{"feature": label, "mi_diff": value} for label, value in masked.items()]

    def evaluate_corr(self, diff_df: pd.DataFrame, threshold: float) -> Evaluation:
        if diff_df.empty:
            return False, []
        details = []
        for i, row_label in enumerate(diff_df.index):
            for column_label in diff_df.columns[i + 1:]:
                value = diff_df.loc[row_label, column_label]
                if pd.notna(value) and abs(value) > threshold:
                    details.append({"feature_pair": (row_label, column_label), "corr_diff": value})
        return bool(details), details

    def evaluate_cv(self, cv_df: pd.DataFrame) -> Evaluation:
        if cv_df.empty or "significant_10" not in cv_df.columns:
            return False, []
        flagged = cv_df[cv_df["significant_10"] == 1]
        return (not flagged.empty), flagged.to_dict(orient="records")

    def evaluate_target_corr(self, df: pd.DataFrame, threshold: float) -> Evaluation:
        if df.empty or "p_value" not in df.columns:
            return False, []
        flagged = df[df["p_value"] < threshold]
        # The differential keys its rows by feature; a record without it would not say which one changed.
        if "feature" not in flagged.columns:
            flagged = flagged.rename_axis("feature").reset_index()
        return (not flagged.empty), flagged.to_dict(orient="records")

    # ------------------------------------------------------------------ the decision walk
    def make_decisions(self, moments_threshold: float = 0.1, corr_threshold: float = 0.1, mi_threshold: float = 0.05,
                       target_corr_threshold: float = 0.05) -> Dict[str, Dict[int, Dict[str, Any]]]:
        """Decide, for each step of each chain and each metric compared, whether the step changed it.

        `moments_threshold` is the significance level of the moment tests, `target_corr_threshold` that of
        the tests of each feature's correlation with the target; `corr_threshold` and `mi_threshold` are the
        least differences of correlation and of mutual information that count. Returns chain name -> step
        index -> ``{"decisions": metric -> {"triggered", "message", "triggered_features", ...}}`` (``{"info": ...}`` for
        the step that closes a chain).
        """
        decisions: Dict[str, Dict[int, Dict[str, Any]]] = {}
        for chain_name, steps in self.chain_results.items():
            decisions[chain_name] = {}
            for step_index, record in steps.items():
                if "info" in record:
                    decisions[chain_name][step_index] = {"info": record["info"]}
                    continue
                child_state, parent_state = record.get("child_state"), record.get("parent_state")
                # The steps of the chain differential name the target column they left out of their metrics.
                target_column = record.get("target_column", DEFAULT_TARGET)
                rules = self._rules(child_state, parent_state, target_column, moments_threshold, corr_threshold,
                                    mi_threshold, target_corr_threshold)
                metric_decisions = {}
                for metric, raw_difference in record.get("diffs", {}).items():
                    metric_decisions[metric] = self._decide(metric, raw_difference, rules, child_state, parent_state)
                decisions[chain_name][step_index] = {"decisions": metric_decisions}
        return decisions

    def _rules(self, child_state: Any, parent_state: Any, target_column: Any, moments_threshold: float,
               corr_threshold: float, mi_threshold: float, target_corr_threshold: float
               ) -> Dict[str, Tuple[Callable[[Any], bool], Callable[[Any], Evaluation]]]:
        """Metric name -> (type test on the raw difference, rule giving (triggered, details))."""

        def bound(name: str) -> Callable[[Any], Evaluation]:
            def rule(value: Any) -> Evaluation:
                triggered = bool(abs(value) > corr_threshold)
                return triggered, [{name: value}] if triggered else []
            return rule

        def moments(_: Any) -> Evaluation:
            table = self.diff_moments_significance(_state_table(child_state), _state_table(parent_state),
                                                   exclude_col=target_column, alpha=moments_threshold)
            return self.evaluate_moments(table)

        is_frame = lambda value: isinstance(value, pd.DataFrame)  # noqa: E731
        return {
            "moments": (is_frame, moments),
            "mi": (lambda value: isinstance(value, pd.Series), lambda value: self.evaluate_mi(value, mi_threshold)),
            "corr": (is_frame, lambda value: self.evaluate_corr(value, corr_threshold)),
            "corr_det": (_is_float, bound("corr_det")),
            "corr_avg": (_is_float, bound("corr_avg")),
            "cv": (is_frame, self.evaluate_cv),
            "target_corr": (is_frame, lambda value: self.evaluate_target_corr(value, target_corr_threshold)),
        }

    @staticmethod
    def _decide(metric: Any, raw_difference: Any, rules: Dict[str, Any], child_state: Any,
                parent_state: Any) -> Dict[str, Any]:
        rule = rules.get(metric) if isinstance(metric, str) else None
        if rule is None or not rule[0](raw_difference):
            return {"triggered": False, "message": f"Metric {metric} not evaluated", "triggered_features": [],
                    "child_metadata": {}, "parent_metadata": {}}
        triggered, details = rule[1](raw_difference)
        return {"triggered": triggered, "message": MESSAGES[metric] if triggered else "OK",
                "triggered_features": details,
                "child_metadata": _metadata(child_state) if triggered else {},
                "parent_metadata": _metadata(parent_state) if triggered else {}}
