"""The library road on the census data set: a project, a snapshot of a fitted model with its data and a
comparison dataset, its fifteen plain tests, the three pipeline-backed ones on a numerically encoded copy,
and what the library database keeps of them.

Run it with `.venv/bin/python examples/library_walkthrough.py`. The census records are the package's
own sample data (`load_sample("adult")` and `load_sample("adult_test")`). The database is a new file
in a temporary folder unless OVIX_VANTREL_DSN names another.
"""

import os
import tempfile
from pathlib import Path

if "OVIX_VANTREL_DSN" not in os.environ:  # read when the library database is first opened
    os.environ["OVIX_VANTREL_DSN"] = f"sqlite:///{Path(tempfile.mkdtemp()) / 'walkthrough.db'}"

from sklearn.compose import ColumnTransformer
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from ovix_vantrel.core import projects
from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder
from ovix_vantrel.core.models import Model
from ovix_vantrel.core.utils import load_sample

LABEL = "income-per-year"
CATEGORICAL = ["workclass", "education", "marital-status", "occupation", "relationship", "race", "native-country"]
CONTINUOUS = ["age", "fnlwgt", "education-num", "capital-gain", "capital-loss", "hours-per-week"]
BIAS = BiasParams(protected="sex", privileged="Male", unprivileged="Female", positive_outcome_label=1,
                  negative_outcome_label=0)


def census(sample: str, name: str):
    """A bias dataset of the sample's first 4000 records: three quarters to train on, the rest to validate."""
    frame = load_sample(sample).head(4000)
    frame[LABEL] = (frame[LABEL] == ">50K").astype(int)
    return BiasDatasetBuilder.datasets(
        training_features=frame.iloc[:3000], validation_features=frame.iloc[3000:], label=LABEL,
        cat_col=CATEGORICAL, cont_col=CONTINUOUS, bias_params=BIAS, name=name,
    )


train, test = census("adult", "census train"), census("adult_test", "census test")
encoder = ColumnTransformer(
    [("categories", OneHotEncoder(handle_unknown="ignore"), CATEGORICAL), ("numbers", StandardScaler(), CONTINUOUS)]
)
model = Model(model_architecture=make_pipeline(encoder, LogisticRegression(max_iter=300)), model_label="census-lr")
model.fit(train.features_training, train.target_training)

# A project is found by name, or created and stored on first use.
project = projects.open("census income")
snapshot = project.snapshots.create(
    name="census v1", dataset=train, comparison_dataset=test, model=model, bias_params=BIAS,
    generate_data_profiles=True, enable_significance_calculation=True,
)
print(project, "snapshot", snapshot.id, "most significant:", ", ".join(snapshot.significant_features[:3]))

# Each test operation returns three tables (segments, issues, aggregate issues) and records a scan.
tests = {
    "scan_accuracy_metrics": {},
    "scan_bias_metrics": {},
    "scan_drift_metrics": {},
    "scan_target_drift_metrics": {},
    "scan_concept_drift_metrics": {},
    "scan_target_leakage": {},
    "scan_demographic_leakage": {},
    "scan_sparsity": {},
    "scan_outliers": {},
    "scan_missing_data": {},
    "unknown_missing_categories_scan": {},
    "scan_distribution_change": {},
    "scan_categorical_data_metrics": {},
    "scan_mixed_datatypes": {},
    "scan_duplicate_rows": {},
}
for name, arguments in tests.items():
    segments, issues, aggregates = getattr(snapshot, name)(**arguments)
    found = ", ".join(sorted(set(issues["name"]))) if len(issues) else "no issue"
    print(f"{name:34} {len(issues):3} issues: {found}")



# The pipeline-backed tests measure associations between columns, so they need numeric categories and
# complete rows: the census text columns refuse them. An encoded copy without the incomplete rows runs them.
def encoded(sample: str, name: str):
    frame = load_sample(sample).head(4000).dropna()
    frame[LABEL] = (frame[LABEL] == ">50K").astype(int)
    frame["sex"] = (frame["sex"] == "Male").astype(int)
    for column in CATEGORICAL:
        frame[column] = frame[column].astype("category").cat.codes
    cut = len(frame) * 3 // 4
    return BiasDatasetBuilder.datasets(
        training_features=frame.iloc[:cut], validation_features=frame.iloc[cut:], label=LABEL,
        cat_col=CATEGORICAL, cont_col=CONTINUOUS, bias_params=ENCODED_BIAS, name=name,
    )


ENCODED_BIAS = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1,
                          negative_outcome_label=0)
encoded_train, encoded_test = encoded("adult", "encoded train"), encoded("adult_test", "encoded test")
forest = Model(model_architecture=RandomForestClassifier(n_estimators=50, random_state=0), model_label="census-rf")
forest.fit(encoded_train.features_training, encoded_train.target_training)
encoded_snapshot = project.snapshots.create(
    name="census v1 encoded", dataset=encoded_train, comparison_dataset=encoded_test, model=forest,
    bias_params=ENCODED_BIAS,
)
for name in ("scan_bias_sources", "scan_leakage", "scan_target_leakage_comparison"):
    segments, issues, aggregates = getattr(encoded_snapshot, name)()
    print(f"{name:34} {len(issues):3} issues, {len(segments)} segment(s)")

# What the database keeps: the snapshots and their scans, read back into new objects.
stored_project = projects.open("census income", create_if_missing=False)
for stored in stored_project.snapshots.get_all():
    for scan in sorted(stored.get_all_scans(), key=lambda scan: scan.start_time):
        print(f"{stored.name:18} {scan.name:8} {scan.type:22} {scan.status.value:10} {len(scan.segments)} segment(s), "
              f"{len(scan.issues)} issue(s), {len(scan.aggregates)} aggregate(s)")

# The same dataset as a Great Expectations validator (the `expectations` extra).
try:
    validator = snapshot.get_validator()
except ImportError as missing:
    print("No validator:", missing)
else:
    print("validator suite:", validator.expectation_suite.expectation_suite_name)
