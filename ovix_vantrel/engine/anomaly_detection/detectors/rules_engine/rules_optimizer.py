"""Recommends rule-mining settings predicted to run fast, from surrogate models of earlier runs.

The two regressors are stored with joblib, which runs code when it loads a file. They are therefore
kept in a configured folder (by default the per-user data folder), loaded only when the caller asks,
and only when the file's digest matches the one recorded when this system saved it.
"""

from __future__ import annotations

import hashlib
import json
import logging
import os
import tempfile
from typing import Any, Dict, List, Optional, Tuple

import joblib
import numpy as np
import pandas as pd
from platformdirs import user_data_dir

logger = logging.getLogger(__name__)

PARAMETER_COLUMNS = ("lam", "mu", "k", "c_r", "c_a", "max_iters")
SHAPE_COLUMNS = ("num_samples", "num_features")
TARGET_COLUMNS = ("execution_time", "num_expectations")
RELEVANT_COLUMNS = (*PARAMETER_COLUMNS, *SHAPE_COLUMNS, *TARGET_COLUMNS)
DEFAULT_PARAM_BOUNDS: Dict[str, Tuple[float, float]] = {
    "lam": (25, 75), "mu": (15, 45), "k": (5, 15), "c_r": (0.425, 1.275), "c_a": (0.6, 1.7999999999999998),
    "max_iters": (1, 20),
}
TIME_CUT = 3.0
DIGESTS_FILE = "model_digests.json"


def default_model_dir() -> str:
    return os.path.join(user_data_dir(appname="ovix_vantrel", appauthor="ovix"), "rules_optimizer")


def _digest(path: str) -> str:
    sha = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            sha.update(block)
    return sha.hexdigest()


class RulesEngineParamOptimizer:
    """Surrogate regressors of run time and test count, and the settings they recommend."""

    def __init__(self, data_path: Optional[str] = "experiment_results_ES_MpL.csv",
                 columns_to_drop_time: Optional[List[str]] = None,
                 columns_to_drop_expectations: Optional[List[str]] = None, time_threshold: float = 300.0,
                 model_output_dir: Optional[str] = None,
                 time_model_filename: str = "random_forest_execution_time_model.pkl",
                 expectations_model_filename: str = "random_forest_num_expectations_model.pkl",
                 random_state: int = 42):
        self.data_path = data_path
        self.columns_to_drop_time = list(columns_to_drop_time) if columns_to_drop_time else []
        self.columns_to_drop_expectations = list(columns_to_drop_expectations) if columns_to_drop_expectations else []
        self.time_threshold = time_threshold
        self.model_output_dir = model_output_dir if model_output_dir is not None else default_model_dir()
        self.time_model_filename = time_model_filename
        self.expectations_model_filename = expectations_model_filename
        self.random_state = random_state
        if not os.path.isdir(self.model_output_dir):
            self.temp_model_dir = tempfile.TemporaryDirectory()
            self.model_output_dir = self.temp_model_dir.name
        self.data = pd.DataFrame()
        if data_path and os.path.isfile(data_path):
            self.data = pd.read_csv(data_path)
            logger.info(f"[INFO] Historical data loaded from {data_path}, shape={self.data.shape}")
        elif data_path:
            logger.warning(f"[WARN] Provided data_path='{data_path}' not found. Starting with empty data.")
        if not self.data.empty:
            kept = [column for column in self.data.columns if column in RELEVANT_COLUMNS]
            self.data = self.data[kept]
            logger.info(f"[INFO] Restricting data to relevant columns: {set(kept)}")
        self.rf_time_model: Any = None
        self.rf_expectations_model: Any = None
        self.time_model_results: Dict[str, Any] = {}
        self.expectations_model_results: Dict[str, Any] = {}
        self.param_bounds: Dict[str, Tuple[float, float]] = dict(DEFAULT_PARAM_BOUNDS)

    # Regressors

    def _model_paths(self) -> Tuple[str, str]:
        return (os.path.join(self.model_output_dir, self.time_model_filename),
                os.path.join(self.model_output_dir, self.expectations_model_filename))

    def _fit(self, target: str, drop: List[str], overwrite: bool, present: Any, names: Tuple[str, str, str]):
        skip_message, empty_message, report_prefix = names
        if present is not None and not overwrite:
            logger.info(skip_message)
            return None
        if self.data.empty:
            raise ValueError(empty_message)
        from sklearn.ensemble import RandomForestRegressor
        from sklearn.model_selection import cross_val_score

        y = self.data[target]
        features = self.data.drop(columns=[c for c in {*drop, *TARGET_COLUMNS} if c in self.data.columns])
        features = features[[c for c in features.columns if c in PARAMETER_COLUMNS + SHAPE_COLUMNS]]
        forest = RandomForestRegressor(n_estimators=100, oob_score=True, random_state=self.random_state)
        scores = cross_val_score(forest, features, y, cv=5, scoring="r2")
        forest.fit(features, y)
        importances = pd.DataFrame({"Feature": list(features.columns), "Importance": forest.feature_importances_})
        report = {"cv_r2_mean": float(np.mean(scores)), "cv_r2_std": float(np.std(scores)),
                  "oob_r2": forest.oob_score_,
                  "feature_importances": importances.sort_values("Importance", ascending=False)}
        logger.info(f"{report_prefix}{forest.oob_score_:.4f}, CV R^2 mean={report['cv_r2_mean']:.4f}")
        return forest, report

    def fit_time_model(self, overwrite: bool = False) -> None:
        fitted = self._fit("execution_time", self.columns_to_drop_time, overwrite, self.rf_time_model, (
            "[INFO] Time regressor already fitted; skipping re-training.",
            "[ERROR] No historical data to train time regressor.", "[INFO] Time Regressor => OOB R^2="))
        if fitted is not None:
            self.rf_time_model, self.time_model_results = fitted

    def fit_expectations_model(self, overwrite: bool = False) -> None:
        fitted = self._fit("num_expectations", self.columns_to_drop_expectations, overwrite,
                           self.rf_expectations_model, (
                               "[INFO] Expectations regressor already fitted; skipping re-training.",
                               "[ERROR] No historical data to train expectations regressor.",
                               "[INFO] Expectations Regressor => OOB R^2="))
        if fitted is not None:
            self.rf_expectations_model, self.expectations_model_results = fitted

    def fit_all_models(self, overwrite: bool = False) -> None:
        self.fit_time_model(overwrite=overwrite)
        self.fit_expectations_model(overwrite=overwrite)

    def _digests_path(self) -> str:
        return os.path.join(self.model_output_dir, DIGESTS_FILE)

    def _stored_digests(self) -> Dict[str, str]:
        try:
            with open(self._digests_path(), encoding="utf-8") as handle:
                stored = json.load(handle)
        except (OSError, ValueError):
            return {}
        return stored if isinstance(stored, dict) else {}

    def save_models(self) -> None:
        """Writes each present regressor and records its digest, so that only these files load back."""
        digests = self._stored_digests()
        for model, filename, kind, label in (
                (self.rf_time_model, self.time_model_filename, "Time", "time"),
                (self.rf_expectations_model, self.expectations_model_filename, "Expectations", "expectations")):
            if model is None:
                logger.warning(f"[WARN] No {label} regressor in memory to save.")
                continue
            path = os.path.join(self.model_output_dir, filename)
            joblib.dump(model, path)
            digests[filename] = _digest(path)
            with open(self._digests_path(), "w", encoding="utf-8") as handle:
                json.dump(digests, handle)
            logger.info(f"[INFO] {kind} regressor saved to {path}")

    def load_models(self) -> None:
        """Loads both regressors, refusing any file whose digest this system did not record."""
        paths = self._model_paths()
        if not all(os.path.isfile(path) for path in paths):
            raise FileNotFoundError("[ERROR] Could not find model PKLs.")
        digests = self._stored_digests()
        for path in paths:
            if digests.get(os.path.basename(path)) != _digest(path):
                raise ValueError(f"[ERROR] Refusing to load {path}: it was not saved by this optimiser.")
        self.rf_time_model = joblib.load(paths[0])
        self.rf_expectations_model = joblib.load(paths[1])
        logger.info("[INFO] Time & expectations regressors loaded from disk.")

    def derive_param_bounds_from_csv(self) -> None:
        self.param_bounds.clear()
        for name in PARAMETER_COLUMNS:
            if name in self.data.columns:
                self.param_bounds[name] = (self.data[name].min(), self.data[name].max())
        logger.info(f"[INFO] Derived param bounds: {self.param_bounds}")

    # Recommendation

    def _draw_block(self, rng: np.random.Generator, n_rows: int, n_cols: int, row_frac: float, col_frac: float,
                    n_candidates: int) -> pd.DataFrame:
        columns: Dict[str, Any] = {}
        for name, (low, high) in self.param_bounds.items():
            if name in ("lam", "mu"):
                int_low, int_high = max(1, int(np.floor(low))), int(np.ceil(high))
                columns[name] = rng.integers(int_low, int_high + 1, size=n_candidates)
            else:
                columns[name] = rng.uniform(low, high, size=n_candidates)
        columns["num_samples"] = row_frac * n_rows
        columns["num_features"] = col_frac * n_cols
        return pd.DataFrame(columns)

    def _build_param_grid(self, data: pd.DataFrame, row_fracs, col_fracs, n_candidates: int) -> pd.DataFrame:
        # Draws come from a local generator; the process-wide one is left alone.
        n_rows, n_cols = data.shape
        rng = np.random.default_rng(self.random_state)
        blocks = [self._draw_block(rng, n_rows, n_cols, row_frac, col_frac, n_candidates)
                  for row_frac in row_fracs for col_frac in col_fracs]
        return pd.concat(blocks, ignore_index=True)

    def _build_param_grid_for_pair(self, data: pd.DataFrame, row_frac: float, col_frac: float,
                                   n_candidates: int) -> pd.DataFrame:
        n_rows, n_cols = data.shape
        rng = np.random.default_rng(self.random_state)
        return self._draw_block(rng, n_rows, n_cols, row_frac, col_frac, n_candidates)

    def _regressor_features(self, model: Any, results: Dict[str, Any]) -> List[str]:
        if hasattr(model, "feature_names_in_"):
            return list(model.feature_names_in_)
        return list(results["feature_importances"]["Feature"])

    def _prepared(self, grid: pd.DataFrame, features: List[str]) -> pd.DataFrame:
        prepared = grid.copy()
        text_columns = list(prepared.select_dtypes(include=["object", "category"]).columns)
        if text_columns:
            prepared = pd.get_dummies(prepared, columns=text_columns)
        return prepared.reindex(columns=features, fill_value=0)

    def _pareto_optimization(self, param_grid: pd.DataFrame) -> Tuple[pd.DataFrame, pd.DataFrame]:
        if self.rf_time_model is None or self.rf_expectations_model is None:
            raise RuntimeError("[ERROR] Regressors not fitted or loaded.")
        x_time = self._prepared(param_grid, self._regressor_features(self.rf_time_model, self.time_model_results))
        x_ex = self._prepared(param_grid, self._regressor_features(self.rf_expectations_model,
                                                                   self.expectations_model_results))
        df_all = param_grid.copy()
        df_all["_predicted_time"] = self.rf_time_model.predict(x_time)
        df_all["_predicted_expectations"] = self.rf_expectations_model.predict(x_ex)
        df_pareto = df_all.copy()
        logger.info(f"[INFO] Pareto => returning {len(df_pareto)} combos (unfiltered).")
        return df_all, df_pareto

    @staticmethod
    def _as_recommendation(row: pd.Series) -> Dict[str, float]:
        chosen = row.to_dict()
        for name in ("lam", "mu"):
            if name in chosen:
                chosen[name] = int(chosen[name])
        return chosen

    def recommend_parameters(self, data: pd.DataFrame, n_candidates_phaseA: int = 500,
                             total_candidates_phaseB: int = 2000) -> Dict[str, float]:
        """Settings and sampling fractions predicted to run below the time cut; empty when none is."""
        if self.rf_time_model is None or self.rf_expectations_model is None:
            raise RuntimeError("[ERROR] Regressors not fitted or loaded. Call fit_all_models or load_models first.")
        if data.empty:
            raise ValueError("[ERROR] Provided data is empty => cannot propose hyperparams.")
        if not self.param_bounds:
            self.derive_param_bounds_from_csv()
        n_rows, n_cols = data.shape

        logger.info("[PHASE A] => row=1.0, col=1.0 => generating combos.")
        grid = self._build_param_grid(data, row_fracs=[1.0], col_fracs=[1.0], n_candidates=n_candidates_phaseA)
        _, scored = self._pareto_optimization(grid)
        fast = scored[scored["_predicted_time"] < TIME_CUT]
        if len(fast):
            chosen = self._as_recommendation(fast.loc[fast["_predicted_time"].idxmin()])
            chosen["frac_rows"] = 1.0
            chosen["frac_columns"] = 1.0
            logger.info("[PHASE A] => Found a param set <3 => returning.")
            return chosen
        logger.warning("[PHASE A] => no combos <3 => going to Phase B: virtual second-order")

        ladder = np.round(np.arange(1.0, 0.09, -0.1), 1)
        pairs = [(float(r), float(c)) for r in ladder for c in ladder]
        combos_per_pair = max(1, total_candidates_phaseB // len(pairs))
        logger.info(f"[PHASE B] => Generating up to {total_candidates_phaseB} combos total "
                    f"({combos_per_pair} combos per fraction pair).")
        grid = pd.concat([self._build_param_grid_for_pair(data=data, row_frac=r, col_frac=c,
                                                          n_candidates=combos_per_pair) for r, c in pairs],
                         ignore_index=True)
        logger.info(f"[PHASE B] => built param grid with shape={grid.shape} for fraction-based approach.")
        _, scored = self._pareto_optimization(grid)
        fast = scored[scored["_predicted_time"] < TIME_CUT]
        if not len(fast):
            logger.warning(f"[PHASE B] => no combos <{self.time_threshold} => returning empty.")
            return {}
        chosen = self._as_recommendation(fast.loc[fast["_predicted_time"].idxmin()])
        chosen["num_samples"] = float(chosen["num_samples"])
        chosen["num_features"] = float(chosen["num_features"])
        chosen["frac_rows"] = round(chosen["num_samples"] / n_rows, 3)
        chosen["frac_columns"] = round(chosen["num_features"] / n_cols, 3)
        logger.info("[PHASE B] => Found fraction-based solution <3 => returning.")
        return chosen
