"""Statistics of a child table against the parent table it was derived from."""

from __future__ import annotations

import warnings
from typing import Any, List, Optional, Union

import numpy as np
import pandas as pd
from scipy import stats
from sklearn.feature_selection import mutual_info_classif, mutual_info_regression

MOMENTS = ("mean", "var", "skew", "kurt")
# The estimators look at three neighbours, so they need more rows than that.
MI_NEIGHBOURS = 3
FISHER_MIN_ROWS = 4


def _numeric_features(df: pd.DataFrame, exclude_col: Optional[str]) -> pd.DataFrame:
    numeric = df.select_dtypes(include=[np.number])
    if exclude_col and exclude_col in numeric.columns:
        numeric = numeric.drop(columns=[exclude_col])
    return numeric


def _moments_of(values: np.ndarray) -> List[float]:
    n = len(values)
    if n == 0:
        return [np.nan] * 4
    if n == 1:
        return [float(values[0]), np.nan, np.nan, np.nan]
    with warnings.catch_warnings():
        # A column that does not vary has no shape: NaN is the answer, not a precision warning.
        warnings.simplefilter("ignore", RuntimeWarning)
        return [float(np.mean(values)), float(np.var(values, ddof=1)), float(stats.skew(values, bias=False)),
                float(stats.kurtosis(values, fisher=False, bias=False))]


class DataDifferential:
    """Computes raw metrics and differences between two states (child and parent): statistical moments,
    mutual information, correlation-based metrics (matrix differences, determinant, average difference),
    the coefficient-of-variation difference with a significance test, and target-feature correlation
    differences with Fisher's z-test."""

    # ------------------------------------------------------------------ moments
    @staticmethod
    def calc_moments(df: pd.DataFrame, exclude_col: Optional[str] = None) -> pd.DataFrame:
        if df.empty:
            return pd.DataFrame()
        numeric = _numeric_features(df, exclude_col)
        rows = [[feature, *_moments_of(numeric[feature].dropna().to_numpy(dtype=np.float64))]
                for feature in numeric.columns]
        return pd.DataFrame(rows, columns=["feature", *MOMENTS]).set_index("feature")

    @staticmethod
    def diff_moments(df_child: pd.DataFrame, df_parent: pd.DataFrame,
                     exclude_col: Optional[str] = None) -> pd.DataFrame:
        child_m = DataDifferential.calc_moments(df_child, exclude_col)
        parent_m = DataDifferential.calc_moments(df_parent, exclude_col)
        rows = []
        for feature in child_m.index.union(parent_m.index):
            for moment in MOMENTS:
                c = child_m.at[feature, moment] if feature in child_m.index else np.nan
                p = parent_m.at[feature, moment] if feature in parent_m.index else np.nan
                rows.append((feature, moment, c - p if pd.notna(c) and pd.notna(p) else np.nan))
        table = pd.DataFrame(rows, columns=["feature", "moment", "diff"]).astype({"diff": float})
        return table.set_index(["feature", "moment"])

    # ------------------------------------------------------------------ mutual information
    @staticmethod
    def calc_mi(df: pd.DataFrame, label_col: str = "target",
                discrete_features: Union[bool, str, List[bool]] = "auto") -> pd.Series:
        """Mutual information of each numeric feature with the label, over the rows where the label and
        every numeric feature are present; a text or categorical label is factorised into classes."""
        if df.empty or label_col not in df.columns:
            return pd.Series(dtype=float, name="MI")
        features = _numeric_features(df.drop(columns=[label_col], errors="ignore"), None)
        if features.columns.empty:
            return pd.Series(dtype=float, name="MI")
        complete = features.notna().all(axis=1) & df[label_col].notna()
        X, y = features[complete], df.loc[complete, label_col]
        if len(X) <= MI_NEIGHBOURS:
            return pd.Series(np.nan, index=features.columns, name="MI")
        if pd.api.types.is_numeric_dtype(y):
            estimates = mutual_info_regression(X, y, discrete_features=discrete_features, random_state=0)
        else:
            codes, _ = pd.factorize(y)
            estimates = mutual_info_classif(X, codes, discrete_features=discrete_features, random_state=0)
        return pd.Series(estimates, index=features.columns, name="MI")

    @staticmethod
    def diff_mi(df_child: pd.DataFrame, df_parent: pd.DataFrame, label_col: str = "target") -> pd.Series:
        mi_child = DataDifferential.calc_mi(df_child, label_col).fillna(0)
        mi_parent = DataDifferential.calc_mi(df_parent, label_col).fillna(0)
        feats = mi_child.index.union(mi_parent.index)
        diff = pd.Series(np.nan, index=feats, name="mi_diff", dtype=float)
        # A side that holds rows but not the label (the features split from their labels) or no feature (the
        # labels alone) cannot measure what its features tell of the label: its difference is unknown, not
        # the other side's whole information lost.
        if not (_measures_mi(df_child, label_col) and _measures_mi(df_parent, label_col)):
            return diff
        for feature in feats:
            diff[feature] = mi_child.get(feature, 0) - mi_parent.get(feature, 0)
        return diff

    # ------------------------------------------------------------------ correlation structure
    @staticmethod
    def calc_corr_matrix(df: pd.DataFrame, exclude_col: Optional[str] = None) -> pd.DataFrame:
        if df.empty:
            return pd.DataFrame()
        return _numeric_features(df, exclude_col).corr()

    @staticmethod
    def diff_corr_matrix(df_child: pd.DataFrame, df_parent: pd.DataFrame,
                         exclude_col: Optional[str] = None) -> pd.DataFrame:
        c_child = DataDifferential.calc_corr_matrix(df_child, exclude_col)
        c_parent = DataDifferential.calc_corr_matrix(df_parent, exclude_col)
        common = c_child.index.union(c_parent.index)
        return (c_child.reindex(index=common, columns=common)
                - c_parent.reindex(index=common, columns=common))

    @staticmethod
    def calc_corr_det_val(df: pd.DataFrame, exclude_col: Optional[str] = None) -> float:
        cmat = DataDifferential.calc_corr_matrix(df, exclude_col)
        if cmat.empty:
            return np.float64(np.nan)
        with np.errstate(invalid="ignore"):
            return np.float64(np.linalg.det(cmat.to_numpy(dtype=np.float64)))

    @staticmethod
    def diff_corr_det(df_child: pd.DataFrame, df_parent: pd.DataFrame, exclude_col: Optional[str] = None) -> float:
        child = DataDifferential.calc_corr_det_val(df_child, exclude_col)
        parent = DataDifferential.calc_corr_det_val(df_parent, exclude_col)
        return np.float64(abs(child - parent))

    @staticmethod
    def compute_corr_avg_distance(df_child: pd.DataFrame, df_parent: pd.DataFrame,
                                  exclude_col: Optional[str] = None) -> float:
        c_child = DataDifferential.calc_corr_matrix(df_child, exclude_col)
        c_parent = DataDifferential.calc_corr_matrix(df_parent, exclude_col)
        if c_child.empty or len(c_child) < 2 or c_parent.empty or len(c_parent) < 2:
            return np.float64(0.0)
        common = c_child.index.union(c_parent.index)
        distance = (c_child.reindex(index=common, columns=common)
                    - c_parent.reindex(index=common, columns=common)).abs().to_numpy(dtype=np.float64)
        off_diagonal = ~np.eye(len(common), dtype=bool)
        # A missing correlation on either side leaves the distance undefined: the mean keeps the NaN.
        return np.float64(np.mean(distance[off_diagonal]))

    @staticmethod
    def calc_corr_avg_distance(df_child: pd.DataFrame, df_parent: pd.DataFrame,
                               exclude_col: Optional[str] = None) -> float:
        return DataDifferential.compute_corr_avg_distance(df_child, df_parent, exclude_col)

    @staticmethod
    def diff_corr_avg_distance(df_child: pd.DataFrame, df_parent: pd.DataFrame,
                               exclude_col: Optional[str] = None) -> float:
        return DataDifferential.calc_corr_avg_distance(df_child, df_parent, exclude_col)

    # ------------------------------------------------------------------ variation and target correlation
    @staticmethod
    def diff_cv(df_child: pd.DataFrame, df_parent: pd.DataFrame, exclude_col: Optional[str] = None,
                alpha: float = 0.1) -> pd.DataFrame:
        if df_child.empty or df_parent.empty:
            return pd.DataFrame()
        if exclude_col:
            df_child = df_child.drop(columns=[exclude_col]) if exclude_col in df_child.columns else df_child
            df_parent = df_parent.drop(columns=[exclude_col]) if exclude_col in df_parent.columns else df_parent
        parent_numeric = set(df_parent.select_dtypes(include=[np.number]).columns)
        candidates = [column for column in df_child.select_dtypes(include=[np.number]).columns
                      if column in parent_numeric]
        rows = []
        for feature in sorted(candidates):
            child_values = df_child[feature].dropna().to_numpy(dtype=np.float64)
            parent_values = df_parent[feature].dropna().to_numpy(dtype=np.float64)
            if len(child_values) < 2 or len(parent_values) < 2:
                continue
            cv_child, cv_parent = _coefficient_of_variation(child_values), _coefficient_of_variation(parent_values)
            testable = not (np.isnan(cv_child) or np.isnan(cv_parent) or cv_child <= 0 or cv_parent <= 0)
            cv_diff = z_stat = p_value = np.nan
            significant = 0
            if testable:
                cv_diff = cv_child - cv_parent
                se = np.sqrt(_log_cv_variance(cv_child, len(child_values))
                             + _log_cv_variance(cv_parent, len(parent_values)))
                z_stat = (np.log(cv_child) - np.log(cv_parent)) / se
                p_value = 2 * stats.norm.sf(abs(z_stat))
                significant = int(p_value < alpha)
            rows.append({"feature": feature, "cv_parent": cv_parent, "cv_child": cv_child, "cv_diff": cv_diff,
                         "z_stat": z_stat, "p_value": p_value, "significant_10": significant})
        return pd.DataFrame(rows)

    @staticmethod
    def diff_target_corr_fisher(df_child: pd.DataFrame, df_parent: pd.DataFrame,
                                target: Any = "target") -> pd.DataFrame:
        if target not in df_child.columns or target not in df_parent.columns:
            return pd.DataFrame()
        df_child, df_parent = _binary_target_as_codes(df_child, df_parent, target)
        child_candidates = df_child.select_dtypes(include=[np.number]).columns.difference([target])
        parent_candidates = df_parent.select_dtypes(include=[np.number]).columns.difference([target])
        rows = []
        for feature in child_candidates.intersection(parent_candidates):
            child_pairs = df_child[[target, feature]].dropna()
            parent_pairs = df_parent[[target, feature]].dropna()
            n_child, n_parent = len(child_pairs), len(parent_pairs)
            if n_child < FISHER_MIN_ROWS or n_parent < FISHER_MIN_ROWS:
                continue
            with np.errstate(divide="ignore", invalid="ignore"):
                child_corr = child_pairs[target].corr(child_pairs[feature])
                parent_corr = parent_pairs[target].corr(parent_pairs[feature])
            if abs(child_corr) >= 1 or abs(parent_corr) >= 1:
                continue
            z_diff = _fisher_z(child_corr) - _fisher_z(parent_corr)
            se = np.sqrt(1 / (n_child - 3) + 1 / (n_parent - 3))
            z_stat = z_diff / se
            p_value = np.nan if np.isnan(z_stat) else 2 * stats.norm.sf(abs(z_stat))
            rows.append({"feature": feature, "child_corr": child_corr, "parent_corr": parent_corr, "z_diff": z_diff,
                         "z_stat": z_stat, "p_value": p_value, "n_child": n_child, "n_parent": n_parent})
        if not rows:
            return pd.DataFrame()
        return pd.DataFrame(rows).set_index("feature")


def _measures_mi(df: pd.DataFrame, label_col: str) -> bool:
    """Whether a table can say what its features tell of the label: it has the label and a numeric
    feature, or no rows at all (whose information is gone, not unknown)."""
    if df.empty:
        return True
    return label_col in df.columns and not _numeric_features(df.drop(columns=[label_col]), None).columns.empty


def _log_cv_variance(cv: float, n: int) -> float:
    """The sampling variance of a coefficient's logarithm: its spread's part and its mean's part. The
    mean's part, the squared coefficient over the count, is what keeps a column whose mean lies near zero
    (a standardised column, whose coefficient of a random subset can be half or twice the whole's) from
    being called changed on every subset; for coefficients well below one it is small beside the spread's."""
    return 1 / (2 * (n - 1)) + cv * cv / n


def _coefficient_of_variation(values: np.ndarray) -> float:
    mean = np.mean(values)
    return np.nan if mean == 0 else float(np.std(values, ddof=1) / mean)


def _binary_target_as_codes(df_child: pd.DataFrame, df_parent: pd.DataFrame,
                            target: Any) -> tuple[pd.DataFrame, pd.DataFrame]:
    """A two-valued text target coded 0 and 1 in sorted order, the same codes on both sides, so
    that its correlation with a feature is the point-biserial one."""
    columns = (df_child[target], df_parent[target])
    if all(pd.api.types.is_numeric_dtype(column) for column in columns):
        return df_child, df_parent
    categories = sorted(set(columns[0].dropna()) | set(columns[1].dropna()), key=_category_order)
    if len(categories) != 2:
        return df_child, df_parent
    codes = {category: code for code, category in enumerate(categories)}
    return tuple(frame.assign(**{target: column.map(codes).astype(float)})
                 for frame, column in zip((df_child, df_parent), columns))


def _category_order(value: Any) -> tuple:
    return (type(value).__name__, value) if isinstance(value, (str, int, float)) else ("~", str(value))


def _fisher_z(r: float) -> float:
    return 0.5 * np.log((1 + r) / (1 - r))
