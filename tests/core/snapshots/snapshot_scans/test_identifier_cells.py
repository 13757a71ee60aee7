"""Identifiers name rows and hold no data of them: the sparsity and missing-data scans count the cells of the
feature and target columns only, on pandas and on Spark."""

import pytest

from ovix_vantrel.core import projects
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from tests.voters import CATEGORICAL, CONTINUOUS, IDENTIFIER, LABEL, voters

ROLES = dict(label=LABEL, cat_col=CATEGORICAL, cont_col=CONTINUOUS, id_col=[IDENTIFIER], register_creation=False)


def _expected(frame):
    cells = frame.drop(columns=[IDENTIFIER])
    empty = cells.isna() | cells.eq(0)
    return float(empty.to_numpy().mean()), {name: float(share) for name, share in cells.isna().mean().items()}


@pytest.mark.parametrize("backend", ["pandas", "spark"])
def test_identifiers_are_no_data_cells(db, request, backend):
    frame = voters(300)
    frame.loc[::4, "statusquo"] = 0.0
    if backend == "spark":
        from ovix_vantrel.spark.datasets import SimpleSparkDatasetBuilder

        dataset = SimpleSparkDatasetBuilder.datasets(
            training_features=request.getfixturevalue("spark").createDataFrame(frame), **ROLES)
    else:
        dataset = SimpleDatasetBuilder.datasets(training_features=frame, **ROLES)
    snapshot = projects.open("survey").snapshots.create(name=backend, dataset=dataset, model=None)
    sparsity, missing = _expected(frame)
    _, issues, _ = snapshot.scan_sparsity(threshold=0.0)
    assert issues["measure_value"].tolist() == [pytest.approx(sparsity, rel=1e-12)]
    _, issues, aggregates = snapshot.scan_missing_data(threshold=0.0)
    assert aggregates["total_issues_tested"].tolist() == [len(missing)]
    found = dict(zip(issues["feature"], issues["measure_value"]))
    assert found == pytest.approx({name: share for name, share in missing.items() if share > 0}, rel=1e-12)
