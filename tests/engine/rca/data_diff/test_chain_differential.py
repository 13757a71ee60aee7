"""Lineage chains of a model and the step records of their differentials."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult
from ovix_vantrel.engine.rca.data_diff.chain_differential import ChainDifferential, SingleChainDifferential
from ovix_vantrel.engine.rca.data_diff.helpers_differential import gather_parent_chain, get_model_chains

CHAINS = ["validation_dataset_chain", "validation_labs_chain", "training_dataset_chain", "training_labs_chain"]


def linear(make, *names):
    """States named in order from the root; returns them from the final state back to the root."""
    states = []
    for line, name in enumerate(names, start=1):
        states.append(make.data(name, line=line, parents=states[-1:]))
    return states[::-1]


def names(chain):
    return [state.state_name for state in chain]


# ---------------------------------------------------------------- chains
def test_a_chain_follows_parents_back_to_the_root(make):
    final, *_ = linear(make, "raw", "clean", "scaled")
    assert names(gather_parent_chain(final)) == ["scaled", "clean", "raw"]
    assert gather_parent_chain(None) == []


def test_a_lineage_that_loops_ends_at_the_revisited_state(make):
    first = make.data("first", line=1)
    second = make.data("second", line=2, parents=[first])
    first.parent.add(second)
    assert names(gather_parent_chain(second)) == ["second", "first"]


def test_of_several_parents_the_one_holding_the_childs_columns_is_followed(make):
    features = make.data("features", pd.DataFrame({"a": [1.0], "b": [2.0]}), line=3)
    labels = make.data("labels", pd.Series([0], name="y"), line=4)
    split = make.data("X_train", pd.DataFrame({"a": [1.0], "b": [2.0]}), line=5, parents=[labels, features])
    y_split = make.data("y_train", pd.Series([0], name="y"), line=5, parents=[labels, features])
    assert names(gather_parent_chain(split)) == ["X_train", "features"]
    assert names(gather_parent_chain(y_split)) == ["y_train", "labels"]


def test_model_chains_come_from_the_last_model_found(make):
    train = linear(make, "raw", "train")
    valid = make.data("valid", line=7, parents=[train[-1]])
    y_train, y_valid = make.data("y_train", line=8), make.data("y_valid", line=9)
    other = make.data("other", line=10)
    # Two models under one name: the chains are those of the state found, not of a namesake.
    earlier = make.model(training_dataset=other)
    later = make.model(training_dataset=train[0], training_labels=y_train, validation_dataset=[valid, other],
                       validation_labels=[y_valid])
    store = CodeScannerResult()
    for state in (*train, valid, y_train, y_valid, other, earlier, later):
        store.add_result(state)
    model, valid_chain, valid_labels, train_chain, train_labels = get_model_chains(store)
    assert model is later
    assert names(valid_chain) == ["valid", "raw"]
    assert names(valid_labels) == ["y_valid"]
    assert names(train_chain) == ["train", "raw"]
    assert names(train_labels) == ["y_train"]


def test_a_scan_without_a_model_has_no_chains():
    with pytest.raises(IndexError, match="no model"):
        get_model_chains(CodeScannerResult())


# ---------------------------------------------------------------- the four-chain analysis
def test_step_records_across_chains_of_different_lengths(make):
    long, single, pair = linear(make, "a", "b", "c"), linear(make, "s"), linear(make, "p", "q")
    results = ChainDifferential(long, single, [], pair).run_full_chain_analysis()
    assert list(results) == CHAINS
    assert {name: list(steps) for name, steps in results.items()} == {
        "validation_dataset_chain": [0, 1, 2], "validation_labs_chain": [0], "training_dataset_chain": [],
        "training_labs_chain": [0, 1]}
    step = results["validation_dataset_chain"][0]
    assert list(step) == ["child_state", "parent_state", "raw_child_metrics", "raw_parent_metrics", "diffs",
                          "target_column"]
    assert (step["child_state"], step["parent_state"]) == (long[0], long[1])
    assert list(step["raw_child_metrics"]) == ["moments"]  # mutual information only on request
    assert list(step["diffs"]) == ["moments"]
    assert results["validation_dataset_chain"][2] == {"child_state": long[2], "info": "No parent above index 2"}
    assert results["validation_labs_chain"][0] == {"child_state": single[0], "info": "No parent above index 0"}
    assert ChainDifferential([], [], [], []).run_full_chain_analysis() == {name: {} for name in CHAINS}


def test_lazy_states_are_left_out(make):
    root = make.data("root", line=1)
    lazy = make.data("lazy", line=2, parents=[root], lazy=True)
    final = make.data("final", line=3, parents=[lazy])
    chain = gather_parent_chain(final)
    assert names(chain) == ["final", "lazy", "root"]
    differential = ChainDifferential(chain, [make.data("late", lazy=True), final], [], [])
    assert names(differential.validation_dataset_chain) == ["final", "root"]
    assert names(differential.validation_labs_chain) == ["final"]
    step = differential.run_full_chain_analysis()["validation_dataset_chain"][0]
    assert (step["child_state"], step["parent_state"]) == (final, root)


@pytest.mark.parametrize("metrics, keys", [
    (None, ["moments"]),
    ([], []),
    (["moments", "mean"], ["moments", "mean"]),
    (["mi", "moments", "mi"], ["mi", "moments"]),
    (["corr", "corr_det", "corr_avg", "cv", "target_corr"], ["corr", "corr_det", "corr_avg", "cv", "target_corr"]),
])
def test_requested_metrics(make, metrics, keys):
    chain = linear(make, "raw", "scaled")
    step = ChainDifferential(chain, [], [], []).run_full_chain_analysis(metrics)["validation_dataset_chain"][0]
    assert list(step["diffs"]) == keys
    assert list(step["raw_child_metrics"]) == (["moments", "mi"] if "mi" in keys else ["moments"])
    if "mean" in keys:
        assert step["diffs"]["mean"] == "Unknown metric 'mean'"


def test_the_target_column_is_the_training_labels_name(make):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"x": rng.normal(size=30), "income": rng.integers(0, 2, 30)})
    parent = make.data("parent", frame, line=1)
    child = make.data("child", frame.assign(x=frame["x"] * 3), line=2, parents=[parent])
    labels = make.data("labels", frame["income"], line=3)
    chain = gather_parent_chain(child)

    differential = ChainDifferential(chain, [], [], [], model=make.model(training_labels=labels))
    assert differential.target_name == "income"
    step = differential.run_full_chain_analysis(["moments", "mi", "target_corr"])["validation_dataset_chain"][0]
    assert step["target_column"] == "income"
    assert list(step["raw_child_metrics"]["moments"].index) == ["x"]
    assert list(step["raw_child_metrics"]["mi"].index) == ["x"]
    assert list(step["diffs"]["target_corr"].index) == ["x"]

    overridden = differential.run_full_chain_analysis(["moments"], exclude_col="x")["validation_dataset_chain"][0]
    assert list(overridden["raw_child_metrics"]["moments"].index) == ["income"]
    assert ChainDifferential(chain, [], [], [], model=make.model()).target_name == "target"
    assert ChainDifferential(chain, [], [], []).target_name == "target"


def test_single_chain_analysis(make):
    chain = linear(make, "raw", "clean", "scaled")
    records = SingleChainDifferential.run_full_chain_analysis(chain, metrics=["moments", "cv"], target_name="x")
    assert list(records) == [0, 1, 2]
    assert records[0]["target_column"] == "x"
    assert list(records[0]["raw_child_metrics"]["moments"].index) == ["target"]
    assert records[2] == {"child_state": chain[2], "info": "No parent above index 2"}
    assert SingleChainDifferential.run_full_chain_analysis([]) == {}
    assert SingleChainDifferential.run_full_chain_analysis([make.data("lazy", lazy=True)]) == {}
    default = SingleChainDifferential.run_full_chain_analysis(chain)
    assert default[0]["target_column"] == "target" and list(default[0]["diffs"]) == ["moments"]
