"""A model given as an architecture is fitted on the training rows by the root-cause scans too, once, as the
plain scans fit it; a fitted model is never fitted again."""

import pytest
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder

from ovix_vantrel.core import projects
from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder
from ovix_vantrel.core.db.models import Scan
from ovix_vantrel.core.models import Model
from tests.voters import CATEGORICAL, CONTINUOUS, IDENTIFIER, LABEL, split, voters

PARAMS = BiasParams("sex", "M", "F", "Y", "N")


class CountedFits(LogisticRegression):
    fits = 0

    def fit(self, X, y, sample_weight=None):
        type(self).fits += 1
        return super().fit(X, y, sample_weight)


@pytest.mark.parametrize("operation", ["scan_accuracy_metrics_rca", "scan_bias_metrics_rca"])
def test_root_cause_scans_fit_a_model_given_as_an_architecture(db, operation):
    training, validation = split(voters(400))
    dataset = BiasDatasetBuilder.datasets(
        training_features=training, validation_features=validation, label=LABEL, bias_params=PARAMS,
        cat_col=[name for name in CATEGORICAL if name != "sex"], cont_col=CONTINUOUS, id_col=[IDENTIFIER],
        register_creation=False)
    CountedFits.fits = 0
    architecture = make_pipeline(
        ColumnTransformer([("words", OneHotEncoder(handle_unknown="ignore"), ["region"]),
                           ("numbers", SimpleImputer(), CONTINUOUS)]),
        CountedFits(max_iter=500))
    model = Model(model_architecture=architecture)
    snapshot = projects.open("survey").snapshots.create(name="survey", dataset=dataset, model=model,
                                                        bias_params=PARAMS)
    assert not model.isfitted
    _, _, aggregates = getattr(snapshot, operation)()
    assert model.isfitted and CountedFits.fits == 1 and aggregates["total_issues_tested"].sum() > 0
    getattr(snapshot, operation)()
    assert CountedFits.fits == 1
    assert [scan.status.value for scan in db.query(Scan).all()] == ["completed", "completed"]
