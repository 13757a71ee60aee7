"""The summaries the agents give the model, character for character."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.agent.metadata_summaries import (
    FLAGGED_NAMES,
    NAMED_ITEMS,
    NO_MEASURES,
    REMEASURED,
    compact_dataset_summary,
    dataset_summary,
    failed_test_story,
    flagged_values,
    measured_values,
    StatesSummary,
    states_summary,
    text_form,
)


@pytest.mark.parametrize("value, expected", [
    ("text", "text"),
    (None, "None"),
    (True, "True"),
    (np.bool_(False), "False"),
    (7, "7"),
    (np.int64(-3), "-3"),
    (3.0, "3.0"),
    (0.1, "0.1"),
    (np.float64(0.30000000000000004), "0.30000000000000004"),
    (1e-05, "1e-05"),
    (0.0001, "0.0001"),
    (1e16, "1e+16"),
    (123456789012345.0, "123456789012345.0"),
    ([0.0, 0.1], "[0.0, 0.1]"),
    (("a", None, 2), "['a', None, 2]"),
    ([["age", "income"]], "[['age', 'income']]"),
])
def test_text_form(value, expected):
    assert text_form(value) == expected


HEAD = ["The test **Unknown test** was executed.", "It is designed to: ", "The test was run on the dataset with ID **7**.",
        "", "### What the test discovered"]
NO_FEATURES = "No specific features were flagged by the test."
NO_MEASURES = "The test did not report any associated measures."
ROOT_CAUSE = "The issues that have their root cause in the datasets for this test are associated with the following features: "


@pytest.mark.parametrize("test_result, expected", [
    ({}, HEAD + [NO_FEATURES, NO_MEASURES]),
    # Present but null: written, not replaced by the defaults.
    ({"test_name": None, "description": None},
     ["The test **None** was executed.", "It is designed to: None"] + HEAD[2:] + [NO_FEATURES, NO_MEASURES]),
    ({"test_name": "z_score", "description": "Finds outliers.", "comparison_dataset_object_id": "12",
      "model_object_id": "99",
      "results_summary": {"issue": "outliers", "features": [["age", "income"]], "measure": ["z"],
                          "value": 4.25, "thresholds": [0.0, 0.1]}},
     ["The test **z_score** was executed.", "It is designed to: Finds outliers.",
      "The test was run on the dataset with ID **7**.",
      "It also compared this dataset to another dataset with ID **12**.",
      "The test involved a model identified as **99**.", "", "### What the test discovered",
      "- The expected acceptable range for this test is [0.0, 0.1] (interpreted according to test type).",
      "- The measured value is 4.25 and is outside the range of the thresholds.",
      "The issue is associated with the following features: ['age', 'income'].",
      "The test reported these measure values: z."]),
    # Zero is not a given value; neither are empty or null ids.
    ({"comparison_dataset_object_id": None, "model_object_id": "",
      "results_summary": {"value": 0.0, "thresholds": 0, "features": "age", "measure": [None]}},
     HEAD + [NO_FEATURES, NO_MEASURES]),
    # Root-cause features win over the test's own features; nulls among them are written.
    ({"terminal_features_set": ["age", None], "features_grouped": True,
      "results_summary": {"features": ["hours", None], "measure": [1.5, None, 2]}},
     HEAD + [ROOT_CAUSE + "age, None.",
             " These features are grouped together and any fix should address them as a whole not individually",
             "The test reported these measure values: 1.5, 2."]),
    ({"terminal_features_set": set(), "features_grouped": True, "results_summary": {"features": ["hours"]}},
     HEAD + ["The issue is associated with the following features: hours.", NO_MEASURES]),
    # A result without an issue-summary table has nothing to report, and is no error.
    ({"results_summary": "No compatible results found"}, HEAD + [NO_FEATURES, NO_MEASURES]),
])
def test_story_lines(test_result, expected):
    assert failed_test_story(test_result, 7).split("\n") == expected


def test_story_of_the_single_region_agent_reads_neither_root_cause_nor_group():
    story = failed_test_story({"terminal_features_set": ["age"], "features_grouped": True}, None, with_terminal_features=False)
    assert story.split("\n") == [HEAD[0], HEAD[1], "The test was run on the dataset with ID **None**.", *HEAD[3:],
                                 NO_FEATURES, NO_MEASURES]


METADATA = {
    "id": "5e0c", "object_id": "140", "variable_names": ["df", "frame"],
    "table": {"number_of_rows": 10, "number_of_columns": 4},
    "columns": {
        "age": {"dtype": "float64", "number_of_nulls": 0, "number_of_unique": 10, "is_id_feature": False,
                "min": 0.0, "max": 9.0, "mean": 4.5, "std": 3.02765},
        "id": {"dtype": "int64", "number_of_nulls": 3, "number_of_unique": 7, "is_id_feature": True},
        "city": {"dtype": "object", "number_of_nulls": 0, "number_of_unique": 7, "is_id_feature": False,
                 "category_counts": {"a": 10, "b": 7, "c": 3, "d": 2, "e": 1, "f": 1, "g": 1}},
        "low": {"min": 1.0},
        "empty": {"dtype": "float64", "min": None, "max": None, "mean": None, "std": None},
    },
    "parent_function": {"function_name": "load", "function_id": "f1"},
}

FULL_LINES = [
    "The dataset with ID **5e0c** (object ID 140) was used in this analysis.",
    "It contains **10 rows** and **4 columns**.",
    "It is associated with the following variable names: df, frame.",
    "The dataset originates from the function **load** (function ID f1).",
    "",
    "### Column-by-column summary",
    "- **age** (dtype: `float64`):",
    "  - Contains no missing values.",
    "  - Has 10 unique values.",
    "  - Numeric values range from 0.0 to 9.0.",
    "  - Mean: 4.500, Standard deviation: 3.028.",
    "",
    "- **id** (dtype: `int64`):",
    "  - This column is marked as an identifier feature, meaning values uniquely identify rows.",
    "  - Contains 3 missing values.",
    "  - Has 7 unique values.",
    "",
    "- **city** (dtype: `object`):",
    "  - Contains no missing values.",
    "  - Has 7 unique values.",
    "  - Categorical column with 7 categories.",
    "  - Sample categories: a: 10, b: 7, c: 3, d: 2, e: 1",
    "",
    "- **low** (dtype: `unknown`):",
    "  - Contains no missing values.",
    "  - Has None unique values.",
    "  - Numeric values range from 1.0 to None.",
    "",
    "- **empty** (dtype: `float64`):",
    "  - Contains no missing values.",
    "  - Has None unique values.",
    "",
    "This summary provides an overview of the dataset's structure and value distributions.",
]

COMPACT_LINES = [
    "The dataset with ID **5e0c** (object ID 140) was used.",
    "It contains **10 rows** and **4 columns**.",
    "Associated variable names: df, frame.",
    "Originates from function **load** (ID: f1).",
    "",
    "### Column-by-column summary",
    "- **age** (dtype: `float64`):",
    "  - Missing values: 0",
    "  - Unique values: 10",
    "  - Range: [0.0 to 9.0] | Mean: 4.500 | Std: 3.028",
    "- **id** (dtype: `int64`):",
    "  - Identifier feature (unique per row).",
    "  - Missing values: 3",
    "  - Unique values: 7",
    "- **city** (dtype: `object`):",
    "  - Missing values: 0",
    "  - Unique values: 7",
    "  - Categories (7 total). Samples: a: 10, b: 7, c: 3, d: 2, e: 1",
    "- **low** (dtype: `unknown`):",
    "- **empty** (dtype: `float64`):",
]


def test_dataset_summary_of_every_kind_of_column():
    assert dataset_summary(METADATA).split("\n") == FULL_LINES


def test_compact_dataset_summary_of_every_kind_of_column():
    assert compact_dataset_summary(METADATA, 5).split("\n") == COMPACT_LINES


@pytest.mark.parametrize("metadata, full, compact", [
    ({}, ["The dataset with ID **None** (object ID None) was used in this analysis.",
          "It contains **None rows** and **None columns**.", "", "### Column-by-column summary",
          "This summary provides an overview of the dataset's structure and value distributions."],
     ["The dataset with ID **Unknown** (object ID Unknown) was used."]),
    ({"parent_function": {"function_name": "load"}, "columns": {}, "table": {"number_of_rows": 3}},
     ["The dataset with ID **None** (object ID None) was used in this analysis.",
      "It contains **3 rows** and **None columns**.",
      "The dataset originates from the function **load** (function ID None).", "", "### Column-by-column summary",
      "This summary provides an overview of the dataset's structure and value distributions."],
     ["The dataset with ID **Unknown** (object ID Unknown) was used.", "Originates from function **load** (ID: N/A)."]),
    ({"parent_function": {"function_name": "", "function_id": "f"}, "columns": {"x": {"min": 1, "max": 2, "std": None,
                                                                                       "mean": 1.5}}},
     ["The dataset with ID **None** (object ID None) was used in this analysis.",
      "It contains **None rows** and **None columns**.",
      "The dataset originates from the function **** (function ID f).", "", "### Column-by-column summary",
      "- **x** (dtype: `unknown`):", "  - Contains no missing values.", "  - Has None unique values.",
      "  - Numeric values range from 1 to 2.", "",
      "This summary provides an overview of the dataset's structure and value distributions."],
     ["The dataset with ID **Unknown** (object ID Unknown) was used.", "", "### Column-by-column summary",
      "- **x** (dtype: `unknown`):", "  - Range: [1 to 2]"]),
])
def test_dataset_summaries_with_keys_missing(metadata, full, compact):
    assert dataset_summary(metadata).split("\n") == full
    assert compact_dataset_summary(metadata, 5).split("\n") == compact


# --------------------------------------------------------------------------- prompts sized to the script

def census_metadata(object_id, hours, names, columns_extra=None, rows=4):
    """A recorded frame as its metadata reads: hours with few distinct values the scan counts as
    categories, and a text column of many categories."""
    counts = {str(value): hours.count(value) for value in dict.fromkeys(hours)}
    columns = {"hours-per-week": {"dtype": "int64", "number_of_nulls": 0, "number_of_unique": len(counts),
                                  "is_id_feature": False, "category_counts": counts},
               "country": {"dtype": "object", "number_of_nulls": 1, "number_of_unique": 8, "is_id_feature": False,
                           "category_counts": {f"c{n}": 10 - n for n in range(8)}},
               **(columns_extra or {})}
    return {"id": f"state-{object_id}", "object_id": object_id, "variable_names": names,
            "table": {"number_of_rows": rows, "number_of_columns": len(columns)}, "columns": columns}


def test_a_numeric_column_counted_as_categories_is_summarised_by_its_range_and_mean():
    metadata = census_metadata(1, [40, 40, 1740, 20], ["census"])
    full = dataset_summary(metadata)
    assert "  - Numeric values range from 20 to 1740.\n  - Mean: 460.000" in full
    assert "Sample categories: 40: 2" not in full
    (line,) = [line for line in states_summary([metadata]).split("\n") if "hours-per-week" in line]
    assert line == "  - `hours-per-week` int64: 20 to 1740, mean 460"


def test_categories_are_capped_with_their_count():
    (line,) = [line for line in states_summary([census_metadata(1, [40], ["raw"])]).split("\n") if "country" in line]
    assert line == "  - `country` object: 1 missing; 8 categories: c0 10, c1 9, c2 8, c3 7, c4 6, … 3 more"


def test_frames_with_the_same_columns_are_described_once_and_their_changes_shown():
    raw = census_metadata(1, [40, 40, 20, 20], ["raw"])
    copied = census_metadata(2, [40, 40, 20, 20], ["copied"])
    changed = census_metadata(3, [40, 40, 1200, 1200], ["changed"])
    other = census_metadata(4, [40], ["other"], {"age": {"dtype": "float64", "min": 1.0, "max": 2.5, "mean": 2.0}})
    model = {"id": "m", "object_id": 9, "variable_names": ["model"], "model": "LogisticRegression()",
             "training_dataset": {"features": "state-2", "labels": "state-404"}}
    text = states_summary([raw, copied, changed, other, model])
    assert text.count("`country` object") == 1  # raw's: the frame with one column more names only what differs
    assert "Dataset `copied` (object ID 2, 4 rows, 2 columns): the same columns and values as `raw` (object ID 1) " \
           "above." in text
    assert ("Dataset `changed` (object ID 3, 4 rows, 2 columns): the same columns as `raw` (object ID 1) above; "
            "these differ:\n  - `hours-per-week` int64: 40 to 1200, mean 620\nDataset `other`") in text
    assert ("Dataset `other` (object ID 4, 4 rows, 3 columns): the columns of `raw` (object ID 1) above, with 1 more; "
            "1 of its columns differs:\n  Added:\n    - `age` float64: 1 to 2.5, mean 2\n"
            "  - `hours-per-week` int64: 40 to 40, mean 40\nModel") in text
    assert text.endswith("Model `model` (object ID 9): LogisticRegression(), trained on `copied` with labels "
                         "labels not shown.")


def test_the_story_gives_every_flagged_feature_its_values():
    issues = pd.DataFrame([{"name": "z score outlier", "feature": "age", "value": [90, 81]},
                           {"name": "z score outlier", "feature": "hours-per-week", "value": list(range(300, 1800, 60))}])
    story = failed_test_story({"results_summary": {"value": [90, 81], "values_by_feature": flagged_values(issues)}}, 7)
    assert "- The measured values of **age** outside the range of the thresholds: [90, 81]." in story
    assert ("- The measured values of **hours-per-week** outside the range of the thresholds: "
            "[300, 360, 420, 480, 540, 600, 660, 720, 780, 840] and 15 more (25 in all).") in story
    assert "The measured value is" not in story
    assert flagged_values(pd.DataFrame({"name": ["drift"], "measure": [0.3]})) == {}


def test_repeated_values_are_counted_and_the_features_capped():
    one_hot = {f"country_{n}": [True] * (n + 2) for n in range(14)}
    story = failed_test_story({"results_summary": {"values_by_feature": {"hours": [1200, 1500, 1200], **one_hot}}}, 7)
    assert "**hours** outside the range of the thresholds: [1200 (2×), 1500] (3 in all)." in story
    assert "**country_0** outside the range of the thresholds: [True (2×)] (2 in all)." in story
    assert "country_10" in story and "country_11" not in story
    assert story.count("- The measured values of") == 12
    assert "- Values of 3 more features were outside the range of the thresholds too." in story


@pytest.fixture(scope="module")
def drifted_test_results(tmp_path_factory):
    """Every failed test of a scanned script whose recent half has its incomes tripled, by test and frame."""
    from ovix_vantrel.engine.daemons.runner_utils import run_tests
    from ovix_vantrel.engine.daemons.utils import working_directory
    from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner
    from tests.engine.drift_scripts import write_drift_script

    folder = tmp_path_factory.mktemp("drifted")
    script = write_drift_script(folder, "shifted_model.py")
    with working_directory(folder):
        scan = DebuggerCodeScanner().scan_code(code_str=script.read_text(), scan_globals={"__file__": str(script)})
        results = run_tests(scan_results=scan)
    return {(result.test.name, name): result for state, found in results.items() for result in found
            if result.number_of_issues() for name in state.names}


@pytest.mark.parametrize("test_name, frame, features", [
    ("scan_drift_metrics", "x_test", {"income"}),
    ("scan_drift_metrics", "model", {"age", "income"}),  # the model's training against its validation data
    ("scan_distribution_change", "x_test", {"income"}),
    ("scan_concept_drift_metrics", "model", {"age", "income"}),
    ("scan_accuracy_metrics", "model", {"the whole dataset"}),
])
def test_the_story_of_a_real_test_gives_each_measure_its_value_and_interval(judged_by_bound_alone,
                                                                            drifted_test_results, test_name, frame,
                                                                             features):
    from ovix_vantrel.agent.agent_utils import test_result_evidence

    result = drifted_test_results[(test_name, frame)]
    story = failed_test_story(test_result_evidence(result), 7)
    issues = result.result[1]
    for _, issue in issues.iterrows():
        name, value = ((issue["measure"], issue["measure_value"]) if issue["measure"] is not None
                       else (issue["metric"], issue["metric_value"]))
        assert f"{name} = {text_form(value)}, acceptable range {text_form(list(issue['threshold']))}" in story, story
    evidence = [line for line in story.splitlines() if line.startswith("- The test measured")]
    assert {line.split("**")[1] for line in evidence} == features
    assert "None" not in "\n".join(evidence) and "The measured value" not in story
    assert NO_MEASURES not in story and "The test reported these measures: " in story


def sensor_metadata(object_id, names, stuck=False, label=True, rows=400):
    """A wide frame of sensors (sensor 7 stuck at its fault value, if `stuck`) and its alarm label."""
    columns = {f"sensor_{n:03d}": {"dtype": "float64", "number_of_nulls": 0, "number_of_unique": 380,
                                   "min": 30.0 + n / 100, "max": 9999.0 if stuck and n == 7 else 70.0,
                                   "mean": 348.7 if stuck and n == 7 else 50.0}
               for n in range(120)}
    if label:
        columns["alarm"] = {"dtype": "int64", "number_of_nulls": 0, "number_of_unique": 2,
                            "category_counts": {"0": 210, "1": 190}}
    return {"id": f"state-{object_id}", "object_id": object_id, "variable_names": names,
            "table": {"number_of_rows": rows, "number_of_columns": len(columns)}, "columns": columns}


def test_a_wide_frame_is_described_by_its_kinds_and_a_frame_from_it_by_its_differences():
    readings = sensor_metadata(1, ["readings"])
    patched = sensor_metadata(2, ["patched"], stuck=True)
    features = sensor_metadata(3, ["features"], stuck=True, label=False)
    train = sensor_metadata(4, ["X_train"], stuck=True, label=False, rows=300)
    text = StatesSummary(flagged=["sensor_007"]).of_all([readings, patched, features, train])
    lines = text.split("\n")
    assert lines[:5] == [
        "Dataset `readings` (object ID 1, 400 rows, 121 columns):",
        "  - 120 float64 columns (`sensor_000`, `sensor_001`, … `sensor_119`): values 30 to 70; means 50",
        "  - 1 int64 column (`alarm`): values 0 to 1; means 0.475",
        "  Flagged by the test:",
        "    - `sensor_007` float64: 30.07 to 70, mean 50",
    ]
    assert lines[5:7] == ["Dataset `patched` (object ID 2, 400 rows, 121 columns): the same columns as `readings` "
                          "(object ID 1) above; these differ:", "  - `sensor_007` float64: 30.07 to 9999, mean 348.7"]
    # One column dropped: the difference, with its count, not the other 120 columns again.
    assert lines[7:] == [
        "Dataset `features` (object ID 3, 400 rows, 120 columns): the columns of `patched` (object ID 2) above, "
        "without 1: `alarm`; no other column differs.",
        "Dataset `X_train` (object ID 4, 300 rows, 120 columns): the same columns and values as `features` "
        "(object ID 3) above."]


def test_columns_that_differ_are_capped_with_the_flagged_ones_first():
    base = sensor_metadata(1, ["readings"], label=False)
    shifted = sensor_metadata(2, ["shifted"], label=False)
    for n, info in enumerate(shifted["columns"].values()):
        info["mean"] = 60.0 + n
    text = StatesSummary(flagged=["sensor_119"]).of_all([base, shifted]).split("\n")
    differing = text[text.index("Dataset `shifted` (object ID 2, 400 rows, 120 columns): the same columns as "
                                "`readings` (object ID 1) above; these differ:") + 1:]
    assert differing[0] == "  - `sensor_119` float64: 31.19 to 70, mean 179"
    assert len(differing) == StatesSummary.DIFFERING_COLUMNS + 1 and differing[-1] == "  - … and 108 more columns"


def test_the_reconciliation_summary_of_a_wide_frame_groups_its_columns():
    text = compact_dataset_summary(sensor_metadata(1, ["patched"], stuck=True), 5)
    assert text.endswith("### Columns by kind (121 columns)\n"
                         "  - 120 float64 columns (`sensor_000`, `sensor_001`, … `sensor_119`): values 30 to 9999; "
                         "means 50 to 348.7\n  - 1 int64 column (`alarm`): values 0 to 1; means 0.475")


def test_the_story_of_a_bias_scan_gives_each_metric_its_value_and_interval(db):
    from sklearn.linear_model import LogisticRegression

    from ovix_vantrel.core import projects
    from ovix_vantrel.core.biasparams import BiasParams
    from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder
    from ovix_vantrel.core.models import Model

    rng = np.random.default_rng(2)
    sex = rng.integers(0, 2, 600)
    # The first feature runs higher in the privileged group: so do its positive predictions.
    data = pd.DataFrame({"x1": rng.normal(0, 1, 600) + 1.5 * sex, "x2": rng.normal(0, 1, 600), "sex": sex})
    data["y"] = (data["x1"] > 0.7).astype(int)
    bias = BiasParams("sex", 1, 0, 1, 0)
    dataset = BiasDatasetBuilder.datasets(training_features=data.iloc[:400], validation_features=data.iloc[400:],
                                          label="y", cat_col=[], cont_col=["x1", "x2"], bias_params=bias,
                                          name="loans", register_creation=False)
    model = Model(model_architecture=LogisticRegression(), model_label="lr")
    model.fit(dataset.features_training, dataset.target_training)
    snapshot = projects.open("loans").snapshots.create(name="bias", dataset=dataset, model=model, bias_params=bias)
    _, issues, _ = snapshot.scan_bias_metrics()
    assert len(issues)
    story = failed_test_story({"results_summary": {"measured_by_feature": measured_values(issues)}}, 7)
    for _, issue in issues.iterrows():
        assert (f"{issue['metric']} = {text_form(float(issue['metric_value']))}, acceptable range "
                f"{text_form(list(issue['threshold']))}") in story, story
    assert "None" not in story


SENSORS = [f"sensor_{n:03d}" for n in range(600)]


@pytest.mark.parametrize("test_result, expected", [
    # A root cause over every column of a wide frame: named in sorted order up to the limit, the rest counted.
    ({"terminal_features_set": set(reversed(SENSORS))},
     ROOT_CAUSE + ", ".join(SENSORS[:NAMED_ITEMS]) + f" and {600 - NAMED_ITEMS} more features."),
    # A group of features counts each of its names.
    ({"results_summary": {"features": [SENSORS, "age"]}},
     "The issue is associated with the following features: ["
     + ", ".join(f"'{name}'" for name in SENSORS[:NAMED_ITEMS]) + f" and {600 - NAMED_ITEMS} more] and 1 more "
     "feature."),
    ({"results_summary": {"measure": list(range(1, 601))}},
     "The test reported these measure values: " + ", ".join(str(n) for n in range(1, NAMED_ITEMS + 1))
     + f" and {600 - NAMED_ITEMS} more."),
])
def test_story_names_as_many_features_as_a_prompt_holds_and_counts_the_rest(test_result, expected):
    assert expected in failed_test_story(test_result, 7).split("\n")


def test_story_shares_out_its_evidence_when_told_to():
    measured = {name: [("psi", 0.9, [0.0, 0.5])] for name in SENSORS}
    story = failed_test_story({"terminal_features_set": set(SENSORS),
                               "results_summary": {"measured_by_feature": measured}}, 7, described=2, named=8)
    lines = story.split("\n")
    assert [line for line in lines if line.startswith("- The test measured")] == [
        f"- The test measured **{name}** outside the thresholds: psi = 0.9, acceptable range [0.0, 0.5]."
        for name in SENSORS[:2]]
    assert "- 598 more features were measured outside the thresholds too." in lines
    assert ROOT_CAUSE + ", ".join(SENSORS[:8]) + " and 592 more features." in lines


# The test's evidence, its most decisive features first; the root cause names two others of them.
WINE = ["alcohol", "magnesium", "ash", "proline", "hue"]


@pytest.mark.parametrize("evidence, line", [
    ({"measured_by_feature": {name: [("jensen_shannon", 0.5 - n / 10, [0.0, 0.1])] for n, name in enumerate(WINE)}},
     "- The test measured **{}** outside the thresholds"),
    ({"values_by_feature": {name: [900 - n] for n, name in enumerate(WINE)}},
     "- The measured values of **{}** outside the range"),
    ({"measured_by_feature": {"alcohol": [("psi", 3.0, [0.0, 0.5])]},
      "remeasured_by_feature": {name: [("psi", 2.0, [0.0, 0.5])] for name in WINE}},
     REMEASURED.format(feature="{}")),
])
@pytest.mark.parametrize("named", [["proline", "ash"], [["ash", "proline"]]], ids=["features", "a group"])
def test_a_root_causes_own_features_lead_its_story_within_its_share(evidence, line, named):
    story = failed_test_story({"terminal_features_set": named, "results_summary": evidence}, 7, described=3)
    told = [name for text in story.split("\n") for name in WINE if text.startswith(line.format(name))]
    # Each part in the test's own order of decisiveness: the root cause's, then the most decisive of the rest.
    assert told == ["ash", "proline", "alcohol"]


def narrow_metadata(object_id, name, columns=20):
    return {"id": f"state-{object_id}", "object_id": object_id, "variable_names": [name],
            "table": {"number_of_rows": 50, "number_of_columns": columns},
            "columns": {f"{name}_{n}": {"dtype": "float64", "number_of_nulls": 0, "number_of_unique": 50,
                                        "min": float(n), "max": n + 1.5, "mean": n + 0.5} for n in range(columns)}}


@pytest.mark.parametrize("states, described", [
    # Frames of their own columns each: the lines run out before the states do.
    ([narrow_metadata(n, f"step{n}") for n in range(40)]
     + [{"object_id": 900 + n, "variable_names": [f"model{n}"], "model": "LogisticRegression"} for n in range(3)],
     StatesSummary.SUMMARY_LINES // 21 + 1),
    # Frames that differ little from the one before: the states run out first.
    ([sensor_metadata(n, [f"step{n}"], stuck=n % 2 == 1) for n in range(60)], StatesSummary.STATES_IN_FULL),
])
def test_a_summary_of_many_states_names_those_it_has_no_room_for(states, described):
    text = StatesSummary(flagged=["sensor_007"]).of_all(states)
    lines = text.split("\n")
    assert sum(line.startswith(("Dataset ", "Model ")) for line in lines) == described
    datasets = sum("columns" in state for state in states[described:])
    models = len(states) - described - datasets
    kinds = f"{datasets} datasets" + (f", {models} models" if models else "")
    left = [f"`{state['variable_names'][0]}`" for state in states[described:]]
    named = ", ".join(left[:FLAGGED_NAMES])
    more = f" and {len(left) - FLAGGED_NAMES} more" if len(left) > FLAGGED_NAMES else ""
    assert lines[-1] == f"{len(left)} more states ({kinds}), not described here: {named}{more}."
    assert len(lines) <= StatesSummary.SUMMARY_LINES + 2 * StatesSummary.COLUMN_BUDGET


def test_the_plain_summary_of_a_wide_frame_groups_its_columns_and_names_the_flagged():
    text = dataset_summary(sensor_metadata(1, ["patched"], stuck=True), flagged=["sensor_007"]).split("\n")
    start = text.index("### Columns by kind (121 columns)")
    assert text[start + 1:] == [
        "  - 120 float64 columns (`sensor_000`, `sensor_001`, … `sensor_119`): values 30 to 9999; means 50 to 348.7",
        "  - 1 int64 column (`alarm`): values 0 to 1; means 0.475",
        "  Flagged by the test:",
        "    - `sensor_007` float64: 30.07 to 9999, mean 348.7",
        "This summary provides an overview of the dataset's structure and value distributions."]
