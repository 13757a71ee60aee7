"""Univariate test: z-score outliers of every numeric column."""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd
from pandas.api.types import is_complex_dtype, is_numeric_dtype

from ovix_vantrel._native import measures as _measures
from ovix_vantrel.engine.implementations.test_recommenders._column_kinds import is_indicator
from ovix_vantrel.engine.interfaces.ovix_tests.base_test import OvixV2Test


class ZScore(OvixV2Test):
    name = "z_score"

    def _get_relevant_columns(self, data: pd.DataFrame) -> list:
        # A 0/1 column (a one-hot column, a flag, truth values) holds classes: its rarer class lies many
        # deviations from the mean without being an outlier.
        return [label for position, (label, dtype) in enumerate(data.dtypes.items())
                if is_numeric_dtype(dtype) and not is_indicator(data.iloc[:, position])]

    def __call__(self, dataset: Any, threshold: float = 3.0) -> tuple[None, pd.DataFrame, pd.DataFrame]:
        frame = dataset.dataframe
        columns = self._get_relevant_columns(frame)
        row_count = len(frame)
        issues: list[dict[str, Any]] = []
        summary: list[dict[str, Any]] = []
        for position, label in enumerate(frame.columns):
            if label not in columns:
                continue
            column = frame.iloc[:, position]
            outliers = np.flatnonzero(outlier_mask(column, threshold))
            if len(outliers):
                issues.append({"name": "z score outlier", "feature": label,
                               "value": list(column.iloc[outliers])})
            summary.append({"name": self.name, "metric": None, "measure": None, "features": {label},
                            "segments": set(), "total_issues_tested": row_count,
                            "issues_found": int(len(outliers)), "threshold": threshold})
        return None, pd.DataFrame(issues), pd.DataFrame(summary)


def outlier_mask(column: pd.Series, threshold: float) -> np.ndarray:
    """|z| > threshold per row, with the sample standard deviation; missing values are never outliers."""
    if not is_complex_dtype(column.dtype) and threshold >= 0:
        # The native pass scores a missing value, or a column without spread, as 0: never above a
        # threshold that is not negative, as a NaN z-score would not be.
        values = np.ascontiguousarray(column.to_numpy(dtype=np.float64, na_value=np.nan))
        return _measures.zscore(values) > threshold
    z = (column - column.mean()) / column.std()
    with np.errstate(invalid="ignore"):
        return np.asarray((z.abs() > threshold).fillna(False), dtype=bool)
