"""Rules merged from several sampled mining runs made in worker processes."""

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.engine.anomaly_detection.core.wrapper_classes import MultiFractionRuleEngine

ROWS = 1200
rng = np.random.default_rng(0)
TABLE = pd.DataFrame({"hours": rng.integers(1, 80, ROWS), "age": rng.integers(17, 90, ROWS)})
TABLE["shift"] = np.where(TABLE["hours"] >= 40, "full", "part")
TABLE["grade"] = rng.choice(["a", "b", "c"], ROWS)


@pytest.mark.parametrize("frac_rows, frac_columns, rows, columns", [
    (1.0, 0.5, ROWS, 2),
    (0.001, 1.0, 1, 4),
    (0.0, 0.0, 1, 1),
    (0.25, 0.75, 300, 3),
])
def test_sample_sizes(frac_rows, frac_columns, rows, columns):
    engine = MultiFractionRuleEngine(TABLE, frac_rows=frac_rows, frac_columns=frac_columns)
    sample = engine._sample_dataframe(np.random.default_rng(42))
    assert sample.shape == (rows, columns)
    assert sample.index.is_unique and set(sample.columns) <= set(TABLE.columns)
    assert sample.equals(engine._sample_dataframe(np.random.default_rng(42)))


def test_extra_parameters_override_the_basic_ones():
    engine = MultiFractionRuleEngine(TABLE, extra_algorithm_params={"max_iters": 3, "mu": 5})
    assert engine.algorithm_params == {"population_size": 10, "max_iters": 3, "mu": 5}


def test_sampled_runs_are_merged_in_run_order():
    engine = MultiFractionRuleEngine(TABLE, frac_rows=0.5, n_runs=2, max_iters=5)
    tests, all_rules, filtered = engine.generate_aggregated_expectations(
        smart_adjustment=False, min_support_threshold=0.05, min_confidence_threshold=0.5)
    runs = [engine._run_single(i, False, 0.05, 0.5, None) for i in range(2)]
    assert [str(r) for r in all_rules] == [str(r) for run in runs for r in run]
    assert all(r.support >= 0.05 and r.confidence >= 0.5 for r in filtered)
    assert [r.fitness for r in filtered] == sorted((r.fitness for r in filtered), reverse=True)
    assert len(tests) <= 9
