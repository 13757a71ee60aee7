import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import ovix_vantrel.core.models as models
from ovix_vantrel.core.models import (
    BaseModel,
    DefaultLogisticRegression,
    DefaultRandomForestClassifier,
    Model,
    PrecalculatedModel,
)
from ovix_vantrel.core.models.model import ClassifierProtocol, ScorerProtocol


@pytest.fixture(scope="module")
def training_data():
    rng = np.random.default_rng(0)
    X = pd.DataFrame({"x1": rng.normal(size=200), "x2": rng.normal(size=200)})
    y = (X.x1 + 0.3 * rng.normal(size=200) > 0).astype(int)
    return X, y


@pytest.fixture
def table():
    return pd.DataFrame(
        {"age": [30, 40, 40, 50], "city": ["a", "b", "b", "c"], "pred": [1, 0, 1, np.nan]},
        index=[10, 11, 12, 13],
    )


def test_package_exports_the_five_wrappers_in_order():
    assert models.__all__ == ["BaseModel", "DefaultLogisticRegression", "DefaultRandomForestClassifier", "Model", "PrecalculatedModel"]


@pytest.mark.parametrize(
    "build, prefix",
    [
        (lambda: Model(model_architecture=LogisticRegression()), "UserModel_"),
        (DefaultRandomForestClassifier, "RandomForest_"),
        (DefaultLogisticRegression, "LogisticRegression_"),
        (lambda: PrecalculatedModel(pd.DataFrame({"p": [1]}), "p"), "Precalculated_"),
    ],
)
def test_default_labels_are_distinct_and_carry_the_class_name(build, prefix):
    first, second = build(), build()
    assert first.model_label.startswith(prefix) and second.model_label.startswith(prefix)
    assert first.model_label != second.model_label
    assert len(first.model_label) == len(prefix) + 36


def test_construction_rules():
    estimator = LogisticRegression()
    with pytest.raises(TypeError):
        BaseModel(estimator)
    assert Model(estimator).model_architecture is estimator
    assert Model(model_architecture=RandomForestClassifier()).model_fitted is None
    assert Model(estimator, model_label="mine").model_label == "mine"
    with pytest.raises(ValueError, match="^model_architecture or model_fitted must be provided$"):
        Model()


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(model_fitted="x"), "^model_fitted must be a model with a predict method; a str has none.$"),
        (dict(model_architecture={"kind": "forest"}), "^model_architecture must be a model with a fit method; a dict"),
        (dict(model_architecture=LogisticRegression(), model_fitted=42), "^model_fitted .* a int has none.$"),
    ],
)
def test_models_without_the_methods_a_wrapper_calls_are_refused_at_construction(arguments, message):
    with pytest.raises(TypeError, match=message):
        Model(**arguments)


@pytest.mark.parametrize("unfitted", [LogisticRegression, lambda: make_pipeline(StandardScaler(), LogisticRegression())],
                         ids=["estimator", "pipeline"])
def test_an_unfitted_estimator_given_as_fitted_is_refused_at_construction(unfitted):
    with pytest.raises(ValueError, match=r"^model_fitted is a (LogisticRegression|Pipeline) that has not been fitted, "
                                         r"so every scan that predicts would fail: fit it first, or give it as "
                                         r"Model\(model_architecture=estimator\)"):
        Model(model_fitted=unfitted())


def test_an_unfitted_estimator_given_as_both_is_taken_as_the_architecture_alone(training_data):
    # As a scanned script's estimator is wrapped before the script fits it.
    X, y = training_data
    estimator = LogisticRegression()
    wrapper = Model(model_architecture=estimator, model_fitted=estimator)
    assert not wrapper.isfitted and wrapper.model_architecture is estimator
    fitted = Model(model_fitted=LogisticRegression().fit(X, y))
    assert fitted.isfitted


def test_wrapper_of_a_trained_model_stays_untouched_by_fit(training_data):
    X, y = training_data
    trained = LogisticRegression().fit(X, y)
    wrapper = Model(model_fitted=trained)
    assert wrapper.isfitted and not wrapper.has_model_fit_run
    assert wrapper.fit(X, y) is wrapper
    assert wrapper.model_fitted is trained and not wrapper.has_model_fit_run


def test_unfitted_wrapper_refuses_to_predict_and_score(training_data):
    X, y = training_data
    wrapper = Model(model_architecture=LogisticRegression())
    assert not wrapper.isfitted
    with pytest.raises(ValueError, match="^Model not fitted$"):
        wrapper.predict(X)
    with pytest.raises(ValueError, match=r"^Fit model before calculating the score\.$"):
        wrapper.score(X, y)


def test_default_forest_trains_in_place_and_scores_like_the_forest(training_data):
    X, y = training_data
    wrapper = DefaultRandomForestClassifier()
    params = wrapper.model_architecture.get_params()
    assert {k: params[k] for k in ("n_estimators", "min_samples_leaf", "max_features", "max_depth", "n_jobs", "oob_score", "random_state")} == {
        "n_estimators": 100,
        "min_samples_leaf": 3,
        "max_features": 0.5,
        "max_depth": 30,
        "n_jobs": -1,
        "oob_score": False,
        "random_state": 4,
    }
    assert wrapper.fit(X, y) is wrapper
    assert wrapper.model_fitted is wrapper.model_architecture
    assert wrapper.has_model_fit_run and wrapper.isfitted
    assert wrapper.score(X, y) == wrapper.model_fitted.score(X, y)


def test_default_forest_passes_further_settings_to_the_estimator():
    assert DefaultRandomForestClassifier(n_estimators=7).model_architecture.n_estimators == 7


def test_default_logistic_regression_settings():
    params = DefaultLogisticRegression().model_architecture.get_params()
    assert (params["random_state"], params["max_iter"]) == (4, 1000)


def test_failing_fit_keeps_the_former_state(training_data):
    class Broken:
        def fit(self, X, y):
            raise RuntimeError("cannot fit")

        def predict(self, X):
            return X

    wrapper = Model(model_architecture=Broken())
    with pytest.raises(RuntimeError):
        wrapper.fit(*training_data)
    assert wrapper.model_fitted is None and not wrapper.has_model_fit_run


def test_protocols_are_structural():
    assert isinstance(LogisticRegression(), ClassifierProtocol)
    assert isinstance(LogisticRegression(), ScorerProtocol)
    assert not isinstance(object(), ClassifierProtocol)


def test_precalculated_model_is_fitted_and_scores_by_accuracy(table):
    model = PrecalculatedModel(table, "pred")
    assert model.isfitted and model.fit(None, None) is model and not model.has_model_fit_run
    X = pd.DataFrame({"age": [30, 40], "city": ["a", "b"]})
    assert model.score(X, [1, 0]) == accuracy_score([1, 0], model.predict(X)) == 0.5
    assert list(table.index) == [10, 11, 12, 13]


@pytest.mark.parametrize(
    "query, expected",
    [
        # The later of two rows agreeing on every feature answers.
        (pd.DataFrame({"age": [40, 30], "city": ["b", "a"]}, index=[7, 3]), [1.0, 1.0]),
        # Only the given feature columns are matched.
        (pd.DataFrame({"city": ["a", "b", "a"]}), [1.0, 1.0, 1.0]),
        # A list of rows reads in the table's column order.
        ([[30, "a"], [40, "b"]], [1.0, 1.0]),
        # The query's own prediction column is one more key, and its values come back.
        (pd.DataFrame({"age": [31], "city": ["z"], "pred": [0.0]}), [0.0]),
        (pd.DataFrame({"age": pd.Series([], dtype="int64"), "city": pd.Series([], dtype="object")}), []),
    ],
)
def test_precalculated_predictions(table, query, expected):
    predictions = PrecalculatedModel(table, "pred").predict(query)
    assert predictions.name == "pred"
    assert predictions.tolist() == expected
    assert list(predictions.index) == list(range(len(expected)))


@pytest.mark.parametrize(
    "query, error",
    [
        (pd.DataFrame({"age": [99], "city": ["a"]}), ValueError),
        (pd.DataFrame({"age": [50], "city": ["c"]}), ValueError),  # the table's own prediction is missing
        (pd.DataFrame({"height": [1]}), KeyError),
    ],
)
def test_precalculated_model_refuses_rows_it_cannot_answer(table, query, error):
    with pytest.raises(error) as raised:
        PrecalculatedModel(table, "pred").predict(query)
    if error is ValueError:
        assert str(raised.value) == "Attempt to predict for non-precalculated value(s)."


def _by_name_pipeline():
    from sklearn.compose import ColumnTransformer
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    return make_pipeline(ColumnTransformer([("scaled", StandardScaler(), ["x1", "x2"])]), LogisticRegression())


@pytest.mark.parametrize("fitted_on", ["frame", "array"])
@pytest.mark.parametrize("given", ["frame", "array"])
@pytest.mark.parametrize("wrapped", [True, False], ids=["wrapper", "bare estimator"])
def test_a_model_gets_the_input_kind_it_was_fitted_with(training_data, fitted_on, given, wrapped):
    X, y = training_data
    estimator = _by_name_pipeline() if fitted_on == "frame" else LogisticRegression()
    estimator.fit(X if fitted_on == "frame" else X.to_numpy(), y)
    model = Model(model_fitted=estimator) if wrapped else estimator
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        predictions = models.model.predict_as_fitted(model, X if given == "frame" else X.to_numpy())
        if wrapped:
            assert model.score(X if given == "frame" else X.to_numpy(), y) == accuracy_score(y, predictions)
        if fitted_on == given == "frame":
            # A frame with the columns in another order, and one more, still finds them by name.
            shuffled = X[["x2", "x1"]].assign(extra=0.0)
            np.testing.assert_array_equal(models.model.predict_as_fitted(model, shuffled), predictions)
    np.testing.assert_array_equal(predictions, estimator.predict(X if fitted_on == "frame" else X.to_numpy()))


@pytest.mark.parametrize("wrapped", [True, False], ids=["wrapper", "bare estimator"])
def test_a_text_pipeline_fitted_on_a_column_of_documents_gets_one_per_row(wrapped):
    from sklearn.feature_extraction.text import TfidfVectorizer
    from sklearn.pipeline import make_pipeline

    reviews = pd.DataFrame({"text": ["good film", "bad plot", "great cast", "awful pacing"] * 5,
                            "liked": [1, 0, 1, 0] * 5})
    estimator = make_pipeline(TfidfVectorizer(), LogisticRegression()).fit(reviews["text"], reviews["liked"])
    model = Model(model_fitted=estimator) if wrapped else estimator
    # The engine and the scans hand a model its features as a frame, here of the one text column.
    predictions = models.model.predict_as_fitted(model, reviews[["text"]])
    np.testing.assert_array_equal(predictions, estimator.predict(reviews["text"]))


def _encoded_pipeline(encoder_first: bool):
    from sklearn.compose import ColumnTransformer
    from sklearn.preprocessing import OneHotEncoder

    encoder = OneHotEncoder(handle_unknown="ignore")
    if encoder_first:
        return make_pipeline(encoder, LogisticRegression())
    return make_pipeline(ColumnTransformer([("num", StandardScaler(), ["dose"]), ("cat", encoder, ["smoker", "ward"])]),
                         LogisticRegression())


@pytest.mark.parametrize("encoder_first", [False, True], ids=["column transformer", "encoder first"])
def test_a_model_that_encoded_truth_values_and_digit_text_predicts_on_the_dataset_as_in_the_script(encoder_first):
    # A file's "True"/"False" with gaps reads as objects, and ward codes as text; the dataset reads both
    # as numbers, which the model's encoder never saw.
    from ovix_vantrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder

    rng = np.random.default_rng(11)
    smoker = rng.choice(np.array([True, False, None], dtype=object), 300)
    frame = pd.DataFrame({"dose": rng.normal(5.0, 1.0, 300), "smoker": smoker,
                          "ward": rng.choice(["07", "12", "30"], 300)})
    if encoder_first:
        frame = frame[["smoker", "ward"]]
    target = pd.Series(((smoker == True) | (frame["ward"] == "12")).astype(int), name="readmitted")  # noqa: E712
    fitted = _encoded_pipeline(encoder_first).fit(frame, target)
    dataset = SimpleDatasetBuilder.datasets(validation_features=frame, validation_target=target)
    assert pd.api.types.is_numeric_dtype(dataset.features_validation["ward"])
    model = models.Model(model_fitted=fitted)
    np.testing.assert_array_equal(np.asarray(model.predict(dataset.features_validation)), fitted.predict(frame))


@pytest.mark.parametrize("build, message", [
    (lambda: Model(model_fited=LogisticRegression()),
     r"^Model.__init__\(\) got an unexpected keyword argument 'model_fited' \(did you mean 'model_fitted'\?\)$"),
    (lambda: Model(LogisticRegression(), model_lable="mine"),
     r"^Model.__init__\(\) got an unexpected keyword argument 'model_lable' \(did you mean 'model_label'\?\)$"),
    (lambda: DefaultLogisticRegression(label="mine"),
     r"^DefaultLogisticRegression.__init__\(\) got an unexpected keyword argument 'label' "
     r"\(did you mean 'model_label'\?\)$"),
    (lambda: PrecalculatedModel(pd.DataFrame({"p": [1]}), prediction_lable="p"),
     r"^PrecalculatedModel.__init__\(\) got an unexpected keyword argument 'prediction_lable' "
     r"\(did you mean 'prediction_label'\?\)$"),
])
def test_a_misspelt_keyword_is_refused_naming_it_and_the_parameter_meant(build, message):
    with pytest.raises(TypeError, match=message):
        build()
