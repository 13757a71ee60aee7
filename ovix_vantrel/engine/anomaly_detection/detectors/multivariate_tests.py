"""Tests that look at several numeric columns together."""

from __future__ import annotations

from typing import Any, ClassVar, Dict, List, Optional, Tuple, Union

import numpy as np
import pandas as pd
from scipy import stats
from sklearn.covariance import MinCovDet
from sklearn.ensemble import IsolationForest

from ovix_vantrel.engine.anomaly_detection.core.base_test import BaseTest

CORRELATION_METHODS = {"pearson": stats.pearsonr, "spearman": stats.spearmanr}


def _numeric_columns(data: pd.DataFrame) -> List[Any]:
    return [column for column in data.columns if pd.api.types.is_numeric_dtype(data[column])]


class CorrelationTest(BaseTest):
    """Pairs of numeric columns whose coefficient is high in absolute value."""

    PARAMETER_CHOICES: ClassVar[Dict[str, Tuple[str, ...]]] = {"method": tuple(CORRELATION_METHODS)}
    # Bounds on a coefficient's magnitude, which never exceeds 1: a bound of 1 or more flags no pair.
    MAGNITUDE_BOUNDS: ClassVar[Tuple[str, ...]] = ("corr_threshold",)

    def __init__(self, corr_threshold: float = 0.9, method: str = "spearman"):
        # An unknown method would otherwise surface only once the test runs, far from where it was set.
        if method not in CORRELATION_METHODS:
            raise ValueError("Invalid method. Choose either 'pearson' or 'spearman'.")
        self.corr_threshold = corr_threshold
        self.method = method

    def get_relevant_columns(self, data: pd.DataFrame) -> List[Any]:
        return _numeric_columns(data)

    def run_test(self, data: pd.DataFrame) -> Dict[str, Any]:
        relevant_columns = self.get_relevant_columns(data)
        result: Dict[str, Any] = {"test": "Correlation", "method": self.method, "correlations": []}
        correlate = CORRELATION_METHODS[self.method]
        for i, col1 in enumerate(relevant_columns):
            for col2 in relevant_columns[i + 1:]:
                # A missing entry would make the whole coefficient undefined, so that a redundant pair with a
                # blank cell is never flagged: the coefficient is taken over the rows holding both values.
                pair = data[[col1, col2]].dropna().astype(np.float64)
                coefficient = correlate(pair[col1], pair[col2])[0] if len(pair) >= 2 else np.nan
                coefficient = float(coefficient)
                result["correlations"].append({"columns": (col1, col2), "correlation_value": coefficient,
                                               "warning": bool(abs(coefficient) > self.corr_threshold)})
        return result


class MahalanobisTest:
    """Rows whose robust Mahalanobis distance lies above the 97.5th percentile of all rows' distances."""

    def __init__(self, data: pd.DataFrame, features: Optional[list] = None):
        self.data = data
        self.features = features if features else data.columns

    def run_test(self) -> Dict[str, Any]:
        # Errors are the caller's to see: a text column or a label the frame lacks is a wrong call,
        # not a frame without outliers.
        values = self.data[self.features].to_numpy()
        distances = MinCovDet().fit(values).mahalanobis(values)
        threshold = np.percentile(distances, 97.5)
        outliers = np.where(distances > threshold)[0]
        chosen = self.data[self.features]
        return {"mahalanobis": {"outlier_count": int(len(outliers)),
                                "outlier_indices": outliers.tolist(),
                                "outlier_values": [chosen.iloc[position].tolist() for position in outliers]}}


class IsolationForestTest(BaseTest):
    """Rows an isolation forest over all numeric columns predicts as outliers."""

    # Parameters handed on to an estimator, by the estimator that must accept their values.
    ESTIMATOR_KEYWORDS: ClassVar[Dict[str, type]] = {"contamination": IsolationForest,
                                                     "n_estimators": IsolationForest}

    def __init__(self, contamination: Union[float, str] = "auto", n_estimators: int = 100):
        self.contamination = contamination
        self.n_estimators = n_estimators

    def get_relevant_columns(self, data: pd.DataFrame) -> List[Any]:
        return _numeric_columns(data)

    def run_test(self, data: pd.DataFrame) -> Dict[str, Union[str, float, int, list]]:
        x = data[self.get_relevant_columns(data)].to_numpy()
        model = IsolationForest(n_estimators=self.n_estimators, contamination=self.contamination)
        model.fit(x)
        predictions = model.predict(x)
        outliers = data.index[predictions == -1].tolist()
        return {"test": "Isolation Forest", "contamination": self.contamination,
                "n_estimators": self.n_estimators, "outliers": outliers, "outlier_count": len(outliers),
                "anomaly_scores": model.decision_function(x).tolist()}
