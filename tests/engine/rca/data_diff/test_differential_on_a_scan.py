"""The differential analysis on a real scan: the example script filters its census records and then
rescales the weekly hours; the analysis finds the rescaling step."""

from __future__ import annotations

from pathlib import Path

import pytest

from ovix_vantrel.engine.rca.data_diff.chain_differential import ChainDifferential
from ovix_vantrel.engine.rca.data_diff.detailed_comparison_logic import DetailedComparisonLogic
from ovix_vantrel.engine.rca.data_diff.helpers_differential import extract_cv_significance, get_model_chains

SCRIPT = Path(__file__).parents[4] / "examples" / "rescaled_hours.py"


@pytest.fixture(scope="module")
def analysis():
    from ovix_vantrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(SCRIPT.parent)
        result = DebuggerCodeScanner().scan_code(SCRIPT.read_text(), scan_globals={"__file__": str(SCRIPT)})
    assert result.scan_errors is None
    model, *chains = get_model_chains(result)
    differential = ChainDifferential(*chains, model=model)
    chain_results = differential.run_full_chain_analysis(["moments", "cv"])
    return differential, chain_results, DetailedComparisonLogic(chain_results).make_decisions()


def step_names(chain_results, chain):
    return [(record["child_state"].state_name, record.get("parent_state") and record["parent_state"].state_name)
            for record in chain_results[chain].values()]


def test_the_training_data_is_followed_back_to_the_file(analysis):
    differential, chain_results, _ = analysis
    assert differential.target_name == "income-per-year"
    assert step_names(chain_results, "training_dataset_chain") == [
        ("X_train", "features"), ("features", "rescaled"), ("rescaled", "complete"), ("complete", "census"),
        ("census", "raw"), ("raw", None)]
    assert [child for child, _ in step_names(chain_results, "training_labs_chain")][:2] == ["y_train", "labels"]


def test_the_rescaling_step_is_reported_significant(analysis):
    _, chain_results, decisions = analysis
    steps = decisions["training_dataset_chain"]
    rescaling = steps[2]["decisions"]["moments"]
    assert rescaling["triggered"] and rescaling["message"] == "Significant difference in moments"
    hours = next(row for row in rescaling["triggered_features"] if row["feature"] == "hours-per-week")
    assert hours["mean_significant"] == 1 and hours["mean_p_value"] < 1e-12
    assert hours["mean_child"] == pytest.approx(hours["mean_parent"] / 40)
    assert rescaling["child_metadata"]["state_name"] == "rescaled"
    assert rescaling["parent_metadata"]["state_name"] == "complete"

    # No other step moved the hours' mean.
    for index, step in steps.items():
        if index != 2 and "decisions" in step:
            assert not any(row["feature"] == "hours-per-week" and row["mean_significant"] == 1
                           for row in step["decisions"]["moments"]["triggered_features"])

    # A rescaling keeps the relative spread: the variation test sees no change there.
    cv = extract_cv_significance(chain_results)
    at_rescaling = cv[(cv["chain"] == "training_dataset_chain") & (cv["step"] == 2)].set_index("feature")
    assert at_rescaling.loc["hours-per-week", "significant_10"] == 0
    assert at_rescaling.loc["hours-per-week", "p_value"] == pytest.approx(1.0)
