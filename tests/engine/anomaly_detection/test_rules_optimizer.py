"""Parameter recommendation from surrogate models, and where those models may be loaded from."""

import logging
import warnings

import joblib
import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.engine.anomaly_detection.core.wrapper_classes import RuleEngine
from ovix_vantrel.engine.anomaly_detection.detectors.rules_engine.rules_optimizer import (
    DEFAULT_PARAM_BOUNDS,
    RulesEngineParamOptimizer,
)


def _history(path, rows=60, slow=False):
    rng = np.random.default_rng(1)
    frame = pd.DataFrame({"lam": rng.integers(25, 75, rows), "mu": rng.integers(15, 45, rows),
                          "k": rng.uniform(5, 15, rows), "c_r": rng.uniform(0.4, 1.3, rows),
                          "c_a": rng.uniform(0.6, 1.8, rows), "max_iters": rng.integers(1, 20, rows),
                          "num_samples": rng.integers(1000, 100000, rows), "num_features": rng.integers(2, 40, rows),
                          "note": "x"})
    frame["execution_time"] = frame["max_iters"] * 0.2 + frame["num_samples"] / 20000 + (50 if slow else 0)
    frame["num_expectations"] = frame["lam"] // 10
    frame.to_csv(path, index=False)
    return path


@pytest.fixture
def fitted(tmp_path):
    optimizer = RulesEngineParamOptimizer(data_path=str(_history(tmp_path / "runs.csv")),
                                          model_output_dir=str(tmp_path))
    optimizer.fit_all_models()
    return optimizer


def test_construction_loads_no_model_by_itself(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "models_output").mkdir()
    joblib.dump({"planted": True}, tmp_path / "models_output" / "random_forest_execution_time_model.pkl")
    optimizer = RulesEngineParamOptimizer(model_output_dir=str(tmp_path / "models_output"))
    assert optimizer.rf_time_model is None and optimizer.rf_expectations_model is None
    assert optimizer.param_bounds == DEFAULT_PARAM_BOUNDS and optimizer.data.empty
    assert RulesEngineParamOptimizer().model_output_dir != "models_output"


def test_saved_models_load_back_and_foreign_files_are_refused(fitted, tmp_path):
    fitted.save_models()
    fresh = RulesEngineParamOptimizer(data_path=None, model_output_dir=str(tmp_path))
    fresh.load_models()
    grid = fitted._build_param_grid(pd.DataFrame(np.zeros((10, 3))), [1.0], [1.0], n_candidates=5)
    assert np.array_equal(fresh._pareto_optimization(grid)[1]["_predicted_time"],
                          fitted._pareto_optimization(grid)[1]["_predicted_time"])
    joblib.dump({"planted": True}, tmp_path / fitted.time_model_filename)
    with pytest.raises(ValueError, match="not saved by this optimiser"):
        RulesEngineParamOptimizer(data_path=None, model_output_dir=str(tmp_path)).load_models()


def test_loading_needs_both_files(tmp_path):
    optimizer = RulesEngineParamOptimizer(data_path=None, model_output_dir=str(tmp_path))
    with pytest.raises(FileNotFoundError, match=r"^\[ERROR\] Could not find model PKLs.$"):
        optimizer.load_models()


def test_fitting_keeps_only_the_run_columns_and_honours_drop_lists(tmp_path):
    optimizer = RulesEngineParamOptimizer(data_path=str(_history(tmp_path / "runs.csv")),
                                          columns_to_drop_time=["lam"], model_output_dir=str(tmp_path))
    assert "note" not in optimizer.data.columns
    optimizer.fit_all_models()
    assert "lam" not in list(optimizer.rf_time_model.feature_names_in_)
    assert "lam" in list(optimizer.rf_expectations_model.feature_names_in_)
    assert set(optimizer.time_model_results) == {"cv_r2_mean", "cv_r2_std", "oob_r2", "feature_importances"}


def test_fitting_without_history_is_refused(tmp_path):
    optimizer = RulesEngineParamOptimizer(data_path=str(tmp_path / "absent.csv"), model_output_dir=str(tmp_path))
    with pytest.raises(ValueError, match=r"No historical data to train time regressor"):
        optimizer.fit_time_model()


def test_phase_a_recommends_full_size_settings_and_leaves_numpys_global_generator_alone(fitted):
    np.random.seed(7)
    before = np.random.get_state()[1].copy()
    table = pd.DataFrame(np.zeros((1000, 8)))
    best = fitted.recommend_parameters(data=table)
    assert np.array_equal(np.random.get_state()[1], before)
    assert best["frac_rows"] == 1.0 and best["frac_columns"] == 1.0
    assert best["num_samples"] == 1000 and best["num_features"] == 8
    assert isinstance(best["lam"], int) and isinstance(best["mu"], int) and best["_predicted_time"] < 3.0
    assert best == fitted.recommend_parameters(data=table)


def test_nothing_fast_enough_gives_an_empty_recommendation(tmp_path, caplog):
    optimizer = RulesEngineParamOptimizer(data_path=str(_history(tmp_path / "runs.csv", slow=True)),
                                          model_output_dir=str(tmp_path))
    optimizer.fit_all_models()
    with caplog.at_level(logging.INFO):
        assert optimizer.recommend_parameters(data=pd.DataFrame(np.zeros((10, 2)))) == {}
    assert "[PHASE B] => Generating up to 2000 combos total (20 combos per fraction pair)." in caplog.text
    assert "[PHASE B] => built param grid with shape=(2000, 8) for fraction-based approach." in caplog.text
    assert "[PHASE B] => no combos <300.0 => returning empty." in caplog.text
    table = pd.DataFrame(np.zeros((10, 2)))
    with pytest.warns(RuntimeWarning, match="Time threshold exceeded"):
        assert RuleEngine(table, optimizer=optimizer).generate_expectations(optimize=True) == []


def test_a_recommendation_without_regressors_is_refused():
    optimizer = RulesEngineParamOptimizer(data_path=None)
    with pytest.raises(RuntimeError, match="Regressors not fitted or loaded"):
        optimizer.recommend_parameters(data=pd.DataFrame())


def test_the_engine_mines_with_the_recommended_settings(fitted):
    rng = np.random.default_rng(0)
    table = pd.DataFrame({"hours": rng.integers(1, 80, 1500), "grade": rng.choice(["a", "b"], 1500)})
    table["shift"] = np.where(table["hours"] >= 40, "full", "part")
    engine = RuleEngine(table, optimizer=fitted)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        tests = engine.generate_expectations(optimize=True)
    assert engine.algorithm_params["frac_rows"] == 1.0 and "_predicted_time" in engine.algorithm_params
    assert engine.estimated_time == engine.algorithm_params["_predicted_time"]
    assert isinstance(tests, list)
