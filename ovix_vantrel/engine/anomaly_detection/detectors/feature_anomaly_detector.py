"""Detectors that decide outlier rows over all numeric columns and report them per feature."""

from __future__ import annotations

from typing import Any, ClassVar, Dict, Optional

import numpy as np
import pandas as pd
from scipy import stats
from sklearn.ensemble import IsolationForest

# Share of a clean multivariate normal sample that lies inside the cut.
MAHALANOBIS_QUANTILE = 0.975


def _per_feature(numeric_data: pd.DataFrame, outlier_indices: list, outlier_data: pd.DataFrame) -> Dict[str, Any]:
    results: Dict[str, Any] = {}
    for column in numeric_data.columns:
        values = outlier_data[column].tolist()
        results[column] = {"outlier_count": len(values), "outlier_indices": outlier_indices,
                           "outlier_values": values}
    return results


class IsolationForestFeatureDetector:
    """Rows an isolation forest predicts as outliers, reported once for every numeric column."""

    # Mappings of keyword arguments handed to an estimator, by the estimator that must accept them.
    ESTIMATOR_PARAMETERS: ClassVar[Dict[str, type]] = {"isolation_forest_params": IsolationForest}
    IGNORED_PARAMETERS: ClassVar[Dict[str, str]] = {
        "test_type": "the isolation forest alone decides the outlier rows",
        "iqr_multiplier": "the isolation forest alone decides the outlier rows"}

    def __init__(self, isolation_forest_params: Optional[Dict[str, Any]] = None, test_type="IQR",
                 iqr_multiplier=1.5):
        self.isolation_forest_params = {"contamination": 0.1} if isolation_forest_params is None \
            else isolation_forest_params
        self.test_type = test_type
        self.iqr_multiplier = iqr_multiplier

    def run_test(self, data: pd.DataFrame) -> Dict[str, Any]:
        numeric_data = data.select_dtypes(include=[np.number])
        if numeric_data.empty:
            return {}
        iforest = IsolationForest(**self.isolation_forest_params)
        iforest.fit(numeric_data)
        is_outlier = iforest.predict(numeric_data) == -1
        outlier_data = numeric_data[is_outlier]
        return _per_feature(numeric_data, outlier_data.index.tolist(), outlier_data)


class MahalanobisFeatureDetector:
    """Rows whose Mahalanobis distance from the column means exceeds the chi-square cut.

    A squared distance of a k-dimensional normal sample follows chi-square with k degrees of
    freedom, so rows beyond its 97.5th percentile are the unusual ones whatever k is. The covariance
    is inverted with the pseudo-inverse, so copied or constant columns still give distances.
    """

    IGNORED_PARAMETERS: ClassVar[Dict[str, str]] = {
        name: "rows beyond the 97.5th percentile of the chi-square distribution of the distances are the outliers, "
              "whatever the number of columns" for name in ("threshold", "test_type", "mad_threshold")}

    def __init__(self, threshold=0.05, test_type="MAD", mad_threshold=3.0):
        self.threshold = threshold
        self.test_type = test_type
        self.mad_threshold = mad_threshold

    def _validate_numeric_features(self, data: pd.DataFrame) -> pd.DataFrame:
        return data.select_dtypes(include=[np.number])

    def _compute_mahalanobis_distance(self, data: pd.DataFrame, mean_vals: pd.Series,
                                      inv_cov_matrix: np.ndarray) -> np.ndarray:
        diff = (data - mean_vals).to_numpy(dtype=np.float64)
        left_term = np.dot(diff, inv_cov_matrix)
        return np.sqrt(np.einsum("ij,ij->i", left_term, diff))

    def run_test(self, data: pd.DataFrame) -> Dict[str, Any]:
        numeric_data = self._validate_numeric_features(data)
        if numeric_data.empty:
            return {}
        mean_vals = numeric_data.mean(axis=0)
        cov_matrix = np.atleast_2d(np.cov(numeric_data.to_numpy(dtype=np.float64), rowvar=False))
        try:
            inv_cov_matrix = np.linalg.pinv(cov_matrix)
        except np.linalg.LinAlgError:
            # Only a covariance with missing or infinite entries has no pseudo-inverse.
            return {}
        distances = self._compute_mahalanobis_distance(numeric_data, mean_vals, inv_cov_matrix)
        cut = np.sqrt(stats.chi2.ppf(MAHALANOBIS_QUANTILE, df=numeric_data.shape[1]))
        outlier_indices = [int(position) for position in np.where(distances > cut)[0]]
        return _per_feature(numeric_data, outlier_indices, numeric_data.iloc[outlier_indices])
