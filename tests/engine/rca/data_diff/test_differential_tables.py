"""The chain results flattened into tables, and the moment significance tables in the log."""

from __future__ import annotations

import logging

import numpy as np
import pandas as pd

from ovix_vantrel.engine.rca.data_diff.helpers_differential import (
    extract_cv_significance, extract_target_corr_info, print_moments_significance)

CV = pd.DataFrame({"feature": ["a", "b", "c"], "cv_parent": [0.1, 0.2, np.nan], "cv_child": [0.2, 0.2, 0.3],
                   "cv_diff": [0.1, 0.0, np.nan], "z_stat": [4.9, 0.0, np.nan], "p_value": [1e-6, 1.0, np.nan],
                   "significant_10": [1, 0, 0]})
TARGET_CORR = pd.DataFrame({"child_corr": [0.5, 0.1], "parent_corr": [0.2, 0.1], "z_diff": [0.35, 0.0],
                            "z_stat": [1.2, 0.0], "p_value": [0.22, 1.0], "n_child": [28, 10], "n_parent": [28, 12]},
                           index=pd.Index(["x", "y"], name="feature"))


def chain_results():
    return {
        "validation_dataset_chain": {0: {"diffs": {"moments": pd.DataFrame()}},
                                     1: {"diffs": {"cv": CV.drop(columns=["feature"]), "target_corr": pd.DataFrame()}},
                                     2: {"diffs": {"cv": CV, "target_corr": TARGET_CORR}},
                                     3: {"child_state": None, "info": "No parent above index 3"}},
        "training_dataset_chain": {0: {"diffs": {"cv": CV.drop(columns=["significant_10"]).head(1),
                                                 "target_corr": TARGET_CORR[["p_value"]].head(1)}},
                                   1: {"diffs": {"cv": "not a table"}}},
        "training_labs_chain": {},
    }


def test_cv_significance_rows_in_chain_step_and_row_order():
    table = extract_cv_significance(chain_results())
    assert list(table.columns) == ["chain", "step", "feature", "p_value", "significant_10"]
    assert table[["chain", "step", "feature", "significant_10"]].values.tolist() == [
        ["validation_dataset_chain", 1, "?", 1], ["validation_dataset_chain", 1, "?", 0],
        ["validation_dataset_chain", 1, "?", 0],
        ["validation_dataset_chain", 2, "a", 1], ["validation_dataset_chain", 2, "b", 0],
        ["validation_dataset_chain", 2, "c", 0],
        ["training_dataset_chain", 0, "a", 0]]
    assert np.isnan(table["p_value"].iloc[5])


def test_target_correlation_rows():
    table = extract_target_corr_info(chain_results())
    assert list(table.columns) == ["chain", "step", "feature", "child_corr", "parent_corr", "z_diff", "z_stat",
                                   "p_value", "n_child", "n_parent"]
    assert table[["chain", "step", "feature"]].values.tolist() == [
        ["validation_dataset_chain", 2, "x"], ["validation_dataset_chain", 2, "y"], ["training_dataset_chain", 0, "x"]]
    assert table["n_child"].tolist()[:2] == [28.0, 10.0]
    assert table.iloc[2][["child_corr", "n_parent"]].isna().all() and table.iloc[2]["p_value"] == 0.22


def test_results_without_tables_give_empty_tables():
    moments_only = {"validation_dataset_chain": {0: {"diffs": {"moments": pd.DataFrame()}}, 1: {"info": "x"}}}
    for results in (moments_only, {}):
        assert extract_cv_significance(results).shape == (0, 0)
        assert extract_target_corr_info(results).shape == (0, 0)


def test_moment_significance_in_the_log(caplog):
    step_one = pd.DataFrame({"feature": ["a"], "mean_p_value": [0.01]})
    with caplog.at_level(logging.INFO, logger="ovix_vantrel.engine.rca.data_diff.helpers_differential"):
        print_moments_significance({"training_dataset_chain": {0: pd.DataFrame(), 1: step_one}})
        print_moments_significance({})
    assert [record.getMessage() for record in caplog.records] == [
        "\n=== MOMENTS SIGNIFICANCE ACROSS CHAINS AND STEPS ===",
        "Chain: training_dataset_chain, Step: 0 -> No data or no parent above this step",
        "\nChain: training_dataset_chain, Step: 1",
        f"\n{step_one}",
        "\n=== MOMENTS SIGNIFICANCE ACROSS CHAINS AND STEPS ===",
    ]
    assert all(record.levelno == logging.INFO for record in caplog.records)
