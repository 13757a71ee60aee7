"""Ordinary training scripts of many kinds, scanned through the daemon: every recommended test and
every root-cause analysis offered runs, each accuracy the engine reports is the one the script itself
printed for that model and rows, and nothing is recommended that cannot mean anything for its data."""

from __future__ import annotations

import copy
import json
import re
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest

from tests.engine.daemons.conftest import Extension

SCRIPTS = Path(__file__).resolve().parents[1] / "scripts"
ROAD = SCRIPTS / "road"
LABEL_TESTS = {"ovix.accuracy_metrics", "ovix.target_drift", "ovix.concept_drift"}
MODEL_TESTS = LABEL_TESTS | {"ovix.model_feature_drift"}
DRIFT_TESTS = {"ovix.feature_drift", "ovix.distribution_change"}
# What an engine fault reads like inside a result that came back as one.
ENGINE_FAULT = re.compile(r"could not|traceback|exception|unable to|not supported", re.IGNORECASE)
PRINTED_ACCURACY = re.compile(r"^[\w ]*accuracy: ([0-9.eE+-]+)$", re.MULTILINE)
GENERATED_COLUMN = re.compile(r"col\d+")
PREDICTIONS = re.compile(r"Line \d+: (\w+) = [\w.\[\]']+\.(?:fit_)?predict\(")
COMPARISONS = DRIFT_TESTS | {"ovix.missing_categories"}
MODEL_COMPARISONS = MODEL_TESTS - {"ovix.accuracy_metrics"}
# A value a model learnt (`forest.feature_importances_`), bound on its line.
LEARNT = re.compile(r"Line \d+: (\w+) = .*\.[a-z]\w*_\b(?!\()")

# Runs a notebook's code cells in order as a kernel would, with the names a kernel gives them.
RUN_NOTEBOOK = """
import json, sys
cells = json.load(open(sys.argv[1]))["cells"]
code = "\\n".join("".join(cell["source"]) for cell in cells if cell["cell_type"] == "code")
exec(compile(code, sys.argv[1], "exec"), {"__name__": "__main__", "display": print})
"""
# Runs a script and prints the value of one of its variables as JSON.
RUN_AND_SHOW = """
import json, runpy, sys
print("accuracy: " + "\\naccuracy: ".join(map(repr, (lambda value: value.values() if isinstance(value, dict)
      else value if isinstance(value, list) else [value])(runpy.run_path(sys.argv[1])[sys.argv[2]]))))
"""


def script_accuracies(path: Path, variable: str | None) -> list[float]:
    """The accuracies the script computes when it runs alone in its own folder: those it prints,
    or the values of the variable it keeps them in."""
    if path.suffix == ".ipynb":
        command = [sys.executable, "-c", RUN_NOTEBOOK, path.name]
    elif variable is None:
        command = [sys.executable, path.name]
    else:
        command = [sys.executable, "-c", RUN_AND_SHOW, path.name, variable]
    done = subprocess.run(command, cwd=path.parent, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return sorted(float(value) for value in PRINTED_ACCURACY.findall(done.stdout))


@pytest.fixture(scope="module")
def road_extension(tmp_path_factory):
    client = Extension(tmp_path_factory.mktemp("road") / "home")
    yield client
    client.close()


def lineage_ancestry(lineage: dict) -> dict[str, set[str]]:
    """Each data node's state id with the state ids of every data it was made from."""
    graph = json.loads(lineage["result"])
    data = {obj["_gvid"]: obj["name"][len("node_"):] for obj in graph["objects"] if obj["name"].startswith("node_")}
    parents: dict[int, set[int]] = {}
    for edge in graph["edges"]:
        parents.setdefault(edge["head"], set()).add(edge["tail"])
    ancestry = {}
    for gvid, state in data.items():
        seen, pending = set(), [gvid]
        while pending:
            for parent in parents.get(pending.pop(), ()):
                if parent not in seen:
                    seen.add(parent)
                    pending.append(parent)
        ancestry[state] = {data[other] for other in seen if other in data}
    return ancestry


def bound(record: dict, key: str) -> dict:
    return record["content"]["metadata"]["parameters"].get(key, {})


def shown(record: dict, key: str) -> str | None:
    """The name the IDE shows for what the recommendation binds to `key`: the first it lists."""
    return next(iter(bound(record, key).get("names", [])), None)


def state_id(record: dict, key: str) -> str:
    return bound(record, key).get("state_id", "").replace("-", "")


def meaningless(records: list[dict], ancestry: dict[str, set[str]], unlabelled: set[str]) -> list[tuple]:
    """Recommendations that cannot mean anything for the data they are bound to."""
    vectors = {shown(record, key) for record in records if record["ovix_api"] in MODEL_TESTS
               for key in ("dataset_label", "comparison_dataset_label")}
    vectors |= {predicted.group(1) for record in records
                if (predicted := PREDICTIONS.match(record["code_line"])) is not None}
    features = {shown(record, key) for record in records if record["ovix_api"] in MODEL_TESTS
                for key in ("dataset", "comparison_dataset")} - {None}
    found = []
    for record in records:
        api, params = record["ovix_api"], record["content"]["parameters"]
        names = bound(record, "dataset").get("names", [])
        if api in LABEL_TESTS and bound(record, "model").get("names", [None])[0] in unlabelled:
            found.append(("labels for a model that never saw any", api, names))
        for key in ("dataset", "comparison_dataset"):
            if "validation_labels" in bound(record, key).get("names", []):
                found.append(("data that are no labels named as labels", api, key, bound(record, key)))
        if api == "ovix.duplicate_rows" and shown(record, "dataset") in vectors - {None}:
            found.append(("duplicate rows of a label or prediction vector", api, names))
        one_name, other_name = shown(record, "dataset"), shown(record, "comparison_dataset")
        if api in COMPARISONS and {one_name, other_name} & (vectors - {None}) and {one_name, other_name} & features:
            found.append(("labels compared with other data", api, one_name, other_name))
        if api in MODEL_COMPARISONS and other_name and re.match(rf"{re.escape(one_name)}[.\[]", other_name):
            found.append(("a model's training rows compared with themselves", api, one_name, other_name))
        learnt = LEARNT.match(record["code_line"])
        if learnt is not None and record["content"]["category"] != "model" and one_name == learnt.group(1):
            found.append(("a data test of what a model learnt", api, one_name))
        if api in DRIFT_TESTS and any(GENERATED_COLUMN.fullmatch(str(name)) for name in params.get("features") or []):
            one, other = state_id(record, "dataset"), state_id(record, "comparison_dataset")
            if other not in ancestry.get(one, set()) and one not in ancestry.get(other, set()):
                found.append(("drift between unrelated arrays", api, names, bound(record, "comparison_dataset")))
    outlier_tests = Counter(state_id(record, "dataset") for record in records
                            if record["ovix_api"] in ("ovix.outliers", "ovix.z_score"))
    found += [("outliers and z-scores of the same data", state) for state, count in outlier_tests.items() if count > 1]
    return found


# (script, where the script keeps its accuracies, models fitted without labels)
KINDS = [
    ("wine_project/train.py", "accuracy", ()),  # a helper module of the project
    ("road/cli_train.py", None, ()),  # argparse under __main__
    ("road/config_train.py", None, ()),  # a YAML config beside the script
    ("road/digit_names.py", None, ()),  # ten classes named by strings
    ("road/encoded_labels.py", None, ()),  # LabelEncoder
    ("road/tfidf_reviews.py", None, ()),  # TF-IDF on a text column, alone and in a pipeline
    ("review_sentiment.py", "scores", ()),  # TF-IDF, two models in one loop
    ("road/dummies.py", None, ()),  # get_dummies
    ("road/array_split.py", None, ()),  # np.split
    ("road/sample_drop.py", None, ()),  # sample / drop
    ("road/imputed.py", None, ()),  # SimpleImputer with missing values
    ("road/passthrough_columns.py", None, ()),  # passthrough ColumnTransformer
    ("road/stacked.py", None, ()),  # stacking
    ("voting_members.py", "scores", ()),  # voting, with its members scored
    ("road/calibrated.py", None, ()),  # calibration
    ("road/one_vs_rest.py", None, ()),  # one-vs-rest
    ("road/log_target.py", None, ()),  # TransformedTargetRegressor
    ("multi_output.py", "output_accuracy", ()),  # MultiOutputClassifier
    ("unsupervised.py", "accuracy", ("clusters", "IsolationForest(random_state=0)")),  # KMeans, IsolationForest
    ("road/group_folds.py", None, ()),  # GroupKFold
    ("road/time_split.py", None, ()),  # TimeSeriesSplit, one estimator refitted fold after fold
    ("road/pickled.py", None, ()),  # a pickle round trip
    ("road/polars_frame.py", None, ()),  # polars
    ("road/hist_category.py", None, ()),  # HistGradientBoosting on `category` columns
    ("road/petals.ipynb", None, ()),  # a notebook
    ("road/digit_arrays.py", None, ()),  # `X, y = digits.data, digits.target`: arrays of made-up column names
    ("road/weighted_priority.py", None, ()),  # string labels, float sample weights that kept the labels' name
    ("road/zscored.py", None, ()),  # a frame's z-scores, of the raw frame's column names
    ("road/train_slice.py", None, ()),  # scored on a slice of its own training rows too
    ("road/count_vectors.py", None, ()),  # CountVectorizer's sparse matrices and MultinomialNB
    ("road/proba_folds.py", None, ()),  # each fold's model asked for `predict_proba` and `predict`
    ("road/named_label.py", None, ()),  # a label series that keeps the name of the feature it was made of
    ("road/importances.py", None, ()),  # the forest's `feature_importances_` kept in a series
    ("road/regressor_loop.py", None, ()),  # three regressors of one loop variable; labels named `ys`
    ("road/multiclass_rates.py", None, ()),  # three classes named by strings
    ("road/inline_values.py", None, ()),  # fitted and scored on inline `.values` and `.to_numpy()`
    ("road/edited_frame.py", None, ()),  # a frame edited in place (`.loc`, a new column, `+=`, `insert`)
    ("road/xgb_regressor.py", None, ()),  # XGBRegressor, whose `fit` a decorator's wrapper calls
    ("road/cv_estimators.py", None, ()),  # the estimators `cross_validate` returns, each scored on its fold
    ("road/native_boosters.py", None, ()),  # `lgb.train` and `xgb.train` boosters, predicting on a frame and a DMatrix
    ("road/statsmodels_logit.py", None, ()),  # `sm.Logit(...).fit()` and `smf.logit(...).fit()`, then `.predict`
    ("road/converted_sensor.py", None, ()),  # one sensor's temperatures converted in place; a column shifted
    ("road/edited_labels.py", None, ()),  # labels edited after the split, scored beside stored predictions
    ("road/edited_labels_inline.py", None, ()),  # the same labels, scored beside a predict call
    ("road/batch_dict.py", None, ()),  # batches in a dict, two of them joined and renumbered to train on
    ("road/churn_pipeline.py", None, ()),  # ColumnTransformer; text with gaps, a mask, a long table, int labels
    ("road/random_split.py", None, ()),  # a random split of one small table: nothing drifted
]
# Tests a script's recommendations hold, for each kind of model data.
ALWAYS = {"road/count_vectors.py": MODEL_TESTS}
# The class each rate of a classifier of more than two classes is for.
RATE_CLASSES = {"road/multiclass_rates.py": {"true_pos_rate": "mid", "true_neg_rate": "high"},
                "road/digit_arrays.py": {"true_pos_rate": 1, "true_neg_rate": 0}}
# What a script's recommendations never hold: (test, data, the data compared with).
NEVER = {
    "road/digit_arrays.py": {("ovix.missing_categories", "X_tr", "y"), ("ovix.missing_categories", "X_te", "y")},
    "road/weighted_priority.py": {("ovix.missing_categories", "weights", "tickets"),
                                  ("ovix.missing_categories", "y_train", "weights")},
    "road/zscored.py": {(api, part, "accounts") for api in DRIFT_TESTS for part in ("scaled", "X_train", "X_test")},
    "road/named_label.py": {*((api, "y_train", None) for api in ("ovix.z_score", "ovix.outliers", "ovix.sparsity")),
                            ("ovix.distribution_change", "label", "frame")},
    "road/importances.py": {(api, "importances", None)
                            for api in ("ovix.z_score", "ovix.outliers", "ovix.duplicate_rows")},
    "road/converted_sensor.py": {("ovix.missing_categories", "part", "part")},
    "road/churn_pipeline.py": {
        *(("ovix.missing_data", vector, None) for vector in ("y", "y_train", "y_test", "predicted", "long_tenure")),
        *((api, "long_tenure", None) for api in ("ovix.duplicate_rows", "ovix.z_score", "ovix.sparsity")),
        ("ovix.duplicate_ids", "usage", None),
        *((api, part, "customers") for api in COMPARISONS for part in ("X", "y"))},
}
# Columns a script changed in place or rebound that its two-data tests compare: (test, data, the data
# compared with) with the column.
COMPARED = {"road/converted_sensor.py": {("ovix.feature_drift", "part", "readings"): "temp",
                                         ("ovix.feature_drift", "Xc", "df"): "b"}}
# Columns a two-data test leaves out, named with why: (test, data, the data compared with, column).
LEFT_OUT = {"road/edited_frame.py": {("ovix.feature_drift", "customers", "customers", "calls")}}
# How many drift tests a model gets: one per batch it was not trained on.
MODEL_DRIFTS = {"road/batch_dict.py": 1}
# How many data a loop scores a model on under one name: one accuracy test for each.
SCORED_IN_A_LOOP = {"road/batch_dict.py": 3}
# Tests that find nothing on a script's data.
CLEAN = {"road/churn_pipeline.py": {"ovix.utf_8_encoding"},
         "road/random_split.py": MODEL_TESTS - {"ovix.accuracy_metrics"} | DRIFT_TESTS}
# The models a script evaluates that the engine names as models it cannot test.
UNTESTED = {"road/native_boosters.py": {"unread"}}


@pytest.mark.parametrize(("script", "variable", "unlabelled"), KINDS, ids=[kind[0] for kind in KINDS])
def test_every_recommendation_for_a_script_of_each_kind_runs_and_means_something(
        road_extension, script, variable, unlabelled):
    path = SCRIPTS / script
    extension = road_extension
    extension.send({"action": "scan", "path": {"file": str(path), "workspace": str(path.parent)}})
    lineage = extension.recv()
    assert lineage["type"] == "df_lineage" and lineage["scan_error"] is None, lineage
    recommendations = extension.recv()
    assert recommendations["type"] == "recommendations", recommendations
    records = recommendations["result"]
    assert records
    assert meaningless(records, lineage_ancestry(lineage), set(unlabelled)) == []
    assert ALWAYS.get(script, set()) <= {record["ovix_api"] for record in records}
    assert {(record["ovix_api"], shown(record, "dataset"), shown(record, "comparison_dataset"))
            for record in records} & NEVER.get(script, set()) == set()
    assert {entry["model"] for entry in recommendations["untested_models"]} == UNTESTED.get(script, set())
    for (api, data, other), column in COMPARED.get(script, {}).items():
        assert any(column in record["content"]["parameters"]["features"] for record in records
                   if (record["ovix_api"], shown(record, "dataset"), shown(record, "comparison_dataset")) == (api, data, other))
    left_out = {(record["ovix_api"], shown(record, "dataset"), shown(record, "comparison_dataset"), entry["feature"])
                for record in records for entry in record["content"]["metadata"].get("left_out", [])}
    assert LEFT_OUT.get(script, set()) <= left_out
    if script in MODEL_DRIFTS:
        assert sum(record["ovix_api"] == "ovix.model_feature_drift" for record in records) == MODEL_DRIFTS[script]

    failures, accuracies = [], []
    for record in records:
        sent = copy.deepcopy(record)
        if record["ovix_api"] == "ovix.accuracy_metrics":
            # A lower bound no accuracy reaches makes the test report the accuracy it measured.
            sent["content"]["parameters"]["thresholds"] = {"accuracy": [1.01, 1.02]}
        reply = extension.run_recommended(path, sent)
        result = reply["result"]
        if reply["type"] != "test_result" or not result["test_ran"] or ENGINE_FAULT.search(json.dumps(result)):
            failures.append((record["ovix_api"], record["code_line"], result))
            continue
        # A column the recommendation left out is named in the reply, with why.
        assert result.get("left_out_features", []) == record["content"]["metadata"].get("left_out", [])
        if record["ovix_api"] in CLEAN.get(script, set()):
            assert result["result"]["issues"] == [], (record["ovix_api"], result["result"]["issues"])
        if record["ovix_api"] == "ovix.accuracy_metrics":
            accuracies += [issue["metric_value"] for issue in result["result"]["issues"]
                           if issue["metric"] == "accuracy"]
            if script in RATE_CLASSES:
                assert {row["metric"]: row["outcome_label"] for row in result["result"]["issue_summary"]
                        if row["metric"] in RATE_CLASSES[script]} == RATE_CLASSES[script]
        if result["rca_config"] is not None:
            rca = extension.request({"action": "rca", "test_id": record["test_id"], "path": str(path),
                                     "test_config": sent["content"], "rca_config": result["rca_config"]})
            if rca["type"] != "rca_result" or rca["result"]["state"] != "completed":
                failures.append(("rca", record["ovix_api"], record["code_line"], rca["result"]))
    assert failures == []
    assert sorted(accuracies) == pytest.approx(script_accuracies(path, variable), abs=1e-9)
    # Each model test is bound once: two tests that claim one fit measure nothing new.
    bindings = Counter((record["ovix_api"], json.dumps(record["content"]["metadata"]["parameters"], sort_keys=True))
                       for record in records if record["ovix_api"] in MODEL_TESTS)
    assert [binding for binding, count in bindings.items() if count > 1] == []
    # One accuracy test per model and data, whichever methods the script asked it for predictions by.
    shown_bindings = Counter(tuple(shown(record, key) for key in ("model", "dataset", "dataset_label"))
                             for record in records if record["ovix_api"] == "ovix.accuracy_metrics")
    assert [binding for binding, count in shown_bindings.items() if count > SCORED_IN_A_LOOP.get(script, 1)] == []
