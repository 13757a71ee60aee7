"""The repository and the pool-template recommenders: which templates bind to which states."""

from __future__ import annotations

import copy
import logging

import pandas as pd
import pytest

from ovix_vantrel.engine.entities.scanner import (
    AbstractDataState,
    DataframeState,
    DataStateType,
    ModelState,
    UnstructuredState,
)
from ovix_vantrel.engine.implementations import test_recommenders
from ovix_vantrel.engine.implementations.test_recommenders import (
    CategoricalDataTestRecommender,
    DistributionChangesTestRecommender,
    GenericDatasetTestRecommender,
    ModelTestRecommender,
    RecommenderRepository,
    UnivariateTestRecommender,
)
from ovix_vantrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender


def recommender_recording(calls, state_type, answer=None, error=None):
    class Recording(BaseTestRecommender):
        input_state_type = state_type

        def recommend(self, state, target_state=None):
            calls.append(type(self).__name__)
            if error is not None:
                raise error
            return list(answer or [])

    Recording.__name__ = f"Recording{len(calls)}{state_type.__name__}"
    return Recording


def test_default_recommenders_in_their_order():
    from ovix_vantrel.engine.daemons.utils import get_all_recommenders

    assert get_all_recommenders() == [DistributionChangesTestRecommender, GenericDatasetTestRecommender,
                                      test_recommenders.MixedDatatypesTestRecommender, ModelTestRecommender,
                                      UnivariateTestRecommender, CategoricalDataTestRecommender]


def test_repository_asks_only_recommenders_of_the_state_kind(kit, frame):
    calls = []
    data = recommender_recording(calls, AbstractDataState, answer=["d"])
    model = recommender_recording(calls, ModelState, answer=["m"])
    repository = RecommenderRepository([data, model], kit.Pool([]))
    assert repository.recommend(kit.state(frame, "df")) == ["d"]
    assert repository.recommend(kit.model()) == ["m"]
    assert repository.recommend(UnstructuredState(line_no=1, value=object())) == []
    assert len(calls) == 2
    assert RecommenderRepository([], kit.Pool([])).recommend(kit.state(frame, "df")) == []


def test_a_recommender_that_cannot_handle_a_state_skips_it_with_a_warning(kit, frame, caplog):
    calls = []
    first = recommender_recording(calls, AbstractDataState, answer=["kept"])
    second = recommender_recording(calls, AbstractDataState, error=LookupError("bad template"))
    third = recommender_recording(calls, AbstractDataState, answer=["also kept"])
    repository = RecommenderRepository([first, second, third], kit.Pool([]))
    assert repository.recommend(kit.state(frame, "df")) == ["kept", "also kept"]
    (warning,) = [record for record in caplog.records if record.levelno == logging.WARNING]
    assert warning.getMessage() == f"{second.__name__} skipped ['df'] (line 1): LookupError: bad template"


def condition(features, id_features=0):
    return {"number_of_datasets_required": 1, "number_of_models_required": 0,
            "minimum_number_of_dataset_features": features,
            "minimum_number_of_dataset_id_features": id_features}


@pytest.mark.parametrize("template_args, columns, expected", [
    ({"condition": condition(3)}, ["a", "b", "c"], {"dataset"}),
    ({"condition": condition(3)}, ["a", "b"], None),
    ({"condition": condition(1, id_features=2)}, ["customer_id", "b"], {"dataset", "features"}),
    ({"condition": condition(1, id_features=1)}, ["a", "b"], None),
    ({"datasets": 2}, ["a"], None),
    ({"models": 1}, ["a"], None),
    ({"parameters": {"threshold": 3}}, ["a"], {"threshold"}),
])
def test_generic_recommender_filters_by_requirements(kit, template_args, columns, expected):
    # Identifier columns are whole numbers; float columns never are.
    frame = pd.DataFrame({column: [1, 2, 3] if column.endswith("_id") else [0.5, 1.5, 2.5]
                          for column in columns})
    state = kit.state(frame, "table")
    template = kit.template("general_check", kit.Category.GENERAL, **template_args)
    pool = kit.Pool([template, copy.deepcopy(template)])
    tests = GenericDatasetTestRecommender(pool).recommend(state)
    if expected is None:
        assert tests == []
        return
    (test,) = tests  # the template listed twice yields one test
    assert set(test.parameters) == expected
    if "dataset" in expected:
        assert test.parameters["dataset"] == state.object_id
        assert test.metadata["parameters"]["dataset"] == {"names": ["table"], "line_no": 1,
                                                           "state_id": str(state.state_id)}
    if "features" in expected:
        assert test.parameters["features"] == ["customer_id"]
    assert "metadata" not in template.parameters and template.parameters.get("dataset") is None


@pytest.mark.parametrize("frame, recommended", [
    (pd.DataFrame({"city": ["Paris", "Lyon"]}), False),
    (pd.DataFrame({"city": ["Paris", "Lyon"], "visits": [3, 4]}), True),
    (pd.DataFrame(index=[0, 1]), False),
])
def test_univariate_needs_a_numeric_column(kit, frame, recommended):
    pool = kit.Pool([kit.template("outliers", kit.Category.UNIVARIATE, parameters={}),
                     kit.template("pairwise", kit.Category.UNIVARIATE, datasets=2)])
    state = kit.state(frame, "table")
    tests = UnivariateTestRecommender(pool).recommend(state)
    assert [test.parameters.get("dataset") for test in tests] == ([state.object_id] if recommended else [])


def test_categorical_pairs_the_state_with_each_parent_sharing_a_category(kit):
    categories = {"city": ["Paris", "Lyon"] * 100}
    shares_a = kit.state(pd.DataFrame(categories), "raw", line_no=1)
    shares_b = kit.state(pd.DataFrame(categories), "other", line_no=2)
    unrelated = kit.state(pd.DataFrame({"city": [f"c{i}" for i in range(200)]}), "ids", line_no=3)
    predicted_by = kit.model()  # a table derived from a model's output
    # Some of the rows: the same values in the same rows would leave nothing to compare.
    state = kit.state(pd.DataFrame(categories).iloc[:150], "joined", line_no=5,
                      parents=[shares_a, shares_b, unrelated, predicted_by])
    template = kit.template("category_drift", kit.Category.CATEGORICAL_DATA,
                            parameters={"dataset": None, "comparison_dataset": None},
                            metadata={"note": "dropped on binding"})
    tests = CategoricalDataTestRecommender(kit.Pool([template])).recommend(state)
    assert [test.parameters["comparison_dataset"] for test in tests] == [shares_a.object_id, shares_b.object_id]
    assert all(test.parameters["dataset"] == state.object_id for test in tests)
    assert list(tests[0].metadata) == ["parameters"]
    assert list(tests[0].metadata["parameters"]) == ["dataset", "comparison_dataset"]
    assert template.metadata == {"note": "dropped on binding"}


def drift_pool(kit):
    return kit.Pool([kit.template("psi", kit.Category.DISTRIBUTION_DIFFERENCES,
                                  parameters={"dataset": None, "features": ["ignored"]})])


def test_distribution_compares_with_the_oldest_ancestor_carrying_the_columns(kit):
    oldest = kit.state(pd.DataFrame({"x": [1.0, 2.0]}), "raw", line_no=1)
    middle = kit.state(pd.DataFrame({"x": [1.0, 2.0]}), "clean", line_no=2, parents=[oldest])
    model = kit.model()
    state = kit.state(pd.DataFrame({"x": [2.0, 4.0]}), "scaled", line_no=3, parents=[middle, model])
    (test,) = DistributionChangesTestRecommender(drift_pool(kit)).recommend(state)
    assert (test.parameters["dataset"], test.parameters["comparison_dataset"], test.parameters["features"]) == (
        state.object_id, oldest.object_id, ["x"])
    assert set(test.metadata["parameters"]) == {"dataset", "comparison_dataset"}


def test_distribution_covers_columns_through_several_ancestors(kit):
    grandparent = kit.state(pd.DataFrame({"b": [1.0, 2.0], "t": ["u", "v"]}), "g", line_no=1)
    parent = kit.state(pd.DataFrame({"a": [1.0, 2.0, 3.0]}), "p", line_no=2, parents=[grandparent])
    state = kit.state(pd.DataFrame({"a": [1.0, 2.0], "b": [2.0, 2.0]}), "s", line_no=3, parents=[parent])
    tests = DistributionChangesTestRecommender(drift_pool(kit)).recommend(state)
    assert [(t.parameters["comparison_dataset"], t.parameters["features"]) for t in tests] == [
        (grandparent.object_id, ["b"]), (parent.object_id, ["a"])]


def test_distribution_walk_ends_on_a_lineage_loop(kit):
    first = kit.state(pd.DataFrame({"x": [1.0]}), "first", line_no=1)
    second = kit.state(pd.DataFrame({"x": [1.0]}), "second", line_no=2, parents=[first])
    first.parent.add(second)
    state = kit.state(pd.DataFrame({"x": [1.0, 1.0]}), "state", line_no=3, parents=[second])
    (test,) = DistributionChangesTestRecommender(drift_pool(kit)).recommend(state)
    assert test.parameters["comparison_dataset"] == first.object_id


def test_distribution_stops_at_an_ancestor_without_rows(kit):
    empty = kit.state(pd.DataFrame({"x": pd.Series([], dtype=float)}), "empty", line_no=1)
    state = kit.state(pd.DataFrame({"x": [1.0]}), "state", line_no=2, parents=[empty])
    assert DistributionChangesTestRecommender(drift_pool(kit)).recommend(state) == []


@pytest.fixture
def model_pool(kit):
    return kit.Pool([kit.template("accuracy", kit.Category.MODEL, models=1, parameters={}),
                     kit.template("drift_between", kit.Category.MODEL, datasets=2, models=1,
                                  parameters={}, metadata={"kept": True}),
                     kit.template("model_only", kit.Category.MODEL, datasets=0, models=1),
                     kit.template("no_model", kit.Category.MODEL, models=0)])


def data(kit, name):
    # Rows of their own for each name: data of one index and values are one evaluation.
    return kit.state(pd.DataFrame({"v": [1, 2]}, index=[f"{name} 1", f"{name} 2"]), name)


def roles(test):
    return {role: test.parameters[role] for role in test.parameters}


def test_model_tests_bind_training_and_each_validation_pair(kit, model_pool):
    train, train_y = data(kit, "X_train"), data(kit, "y_train")
    pairs = [(data(kit, f"X_val{i}"), data(kit, f"y_val{i}")) for i in range(3)]
    model = kit.model(training_dataset=train, training_labels=train_y,
                      validation_dataset=[x for x, _ in pairs], validation_labels=[y for _, y in pairs[:2]])
    tests = ModelTestRecommender(model_pool).recommend(model)
    ids = lambda *states: [state.object_id for state in states]  # noqa: E731
    assert [test.name for test in tests] == ["accuracy"] * 2 + ["drift_between"] * 2
    assert [list(roles(test).values()) for test in tests] == [
        ids(model, pairs[0][0], pairs[0][1]), ids(model, pairs[1][0], pairs[1][1]),
        ids(model, train, train_y, pairs[0][0], pairs[0][1]), ids(model, train, train_y, pairs[1][0], pairs[1][1])]
    assert list(tests[2].metadata) == ["kept", "parameters"]
    assert list(tests[2].metadata["parameters"]) == ["model", "dataset", "dataset_label", "comparison_dataset",
                                                     "comparison_dataset_label"]


@pytest.mark.parametrize("training, expected", [("none", ["accuracy"]), ("no labels", ["accuracy"])])
def test_comparison_tests_need_training_data_and_labels(kit, model_pool, training, expected):
    pair = (data(kit, "X_val"), data(kit, "y_val"))
    fields = {"validation_dataset": [pair[0]], "validation_labels": [pair[1]]}
    if training == "no labels":
        fields["training_dataset"] = data(kit, "X_train")
    tests = ModelTestRecommender(model_pool).recommend(kit.model(**fields))
    assert [test.name for test in tests] == expected


def test_a_model_predicting_on_its_training_data_is_not_compared_with_itself(kit, model_pool):
    train, train_y = data(kit, "X_train"), data(kit, "y_train")
    held_out, held_out_y = data(kit, "X_test"), data(kit, "y_test")
    model = kit.model(training_dataset=train, training_labels=train_y,
                      validation_dataset=[train, held_out], validation_labels=[train_y, held_out_y])
    comparisons = [test for test in ModelTestRecommender(model_pool).recommend(model) if test.name == "drift_between"]
    assert [test.parameters["comparison_dataset"] for test in comparisons] == [held_out.object_id]


def test_a_state_is_never_compared_with_a_state_of_the_same_object(kit):
    table = pd.DataFrame({"x": [1.0, 2.0], "city": ["a", "b"]})
    caller = DataframeState(line_no=1, value=table, names={"df"}, func_stack=("main",))
    # A function's parameter holds the caller's object under a state of its own scope.
    parameter = DataframeState(line_no=4, value=table, names={"frame"}, func_stack=("main", "use,0123456789abcdef"))
    parameter.parent.add(caller)
    caller.children.add(parameter)
    category_template = kit.template("category_drift", kit.Category.CATEGORICAL_DATA,
                                     parameters={"dataset": None, "comparison_dataset": None})
    assert DistributionChangesTestRecommender(drift_pool(kit)).recommend(parameter) == []
    assert CategoricalDataTestRecommender(kit.Pool([category_template])).recommend(parameter) == []


def test_model_without_validation_data_gets_nothing(kit, model_pool):
    model = kit.model(training_dataset=data(kit, "X"), training_labels=data(kit, "y"))
    assert ModelTestRecommender(model_pool).recommend(model) == []


def test_repository_logger_is_shared_and_informative(kit):
    repository = RecommenderRepository([UnivariateTestRecommender], kit.Pool([]))
    (recommender,) = repository.recommender_instances
    assert recommender.logger.name == "ovix_vantrel.engine.implementations.test_recommenders.recommender_repository"
    assert recommender.logger.level == logging.INFO


def test_default_repository_over_the_packaged_pool_never_changes_its_templates(kit):
    from ovix_vantrel.engine.daemons.utils import default_test_recommender_repo_factory

    repository = default_test_recommender_repo_factory()
    pool = repository.recommender_instances[0].test_pool_config
    assert all(recommender.test_pool_config is pool for recommender in repository.recommender_instances)
    before = {category: [template.to_json() for template in templates]
              for category, templates in pool.lookup_dict.items()}
    raw = kit.state(pd.DataFrame({"amount": [1.5, 2.5, 3.5] * 2000, "city": ["Paris", "Lyon", "Nice"] * 2000}),
                    "raw", line_no=1)
    state = kit.state(pd.DataFrame({"amount": [1.5, 2.5, 7.0] * 2000, "city": ["Paris", "Lyon", "Lyon"] * 2000}),
                      "clipped", line_no=2, parents=[raw])
    first, second = repository.recommend(state), repository.recommend(state)
    categories = {test.category.value for test in first}
    assert {"general", "univariate", "distribution_differences", "categorical_data", "mixed_datatypes"} <= categories
    assert first == second and all(a is not b for a, b in zip(first, second))
    assert {category: [template.to_json() for template in templates]
            for category, templates in pool.lookup_dict.items()} == before


def _labels(kit, values, name, parents=()):
    """A label vector as the scanner leaves it: the script split it into a model's labels."""
    state = kit.state(pd.Series(values, name=name), name, line_no=2, parents=parents)
    part = kit.state(pd.Series(values[:2], name=name), f"{name}_part", line_no=3, parents=[state])
    part.datastate_type = DataStateType.LABELS
    return state


@pytest.mark.parametrize(("case", "compared"), [
    # Rows taken from the frame hold one quantity with it.
    ("rows", True),
    # Its z-scores share the names and none of the values.
    ("z-scores", False),
    # A label made of a feature keeps the feature's name (and here even the feature's values).
    ("label of a feature", False),
    # The labels are the frame's column as it stands, in every row: nothing can differ.
    ("label column", False),
    # The labels of some rows of the frame's column.
    ("rows of the label column", True),
    # Sample weights that kept the labels' name.
    ("weights named like the labels", False),
])
def test_drift_compares_only_data_that_hold_one_quantity(kit, case, compared):
    raw = pd.DataFrame({"spend": [10.0, 12.0, 55.0, 13.0, 11.0, 14.0]})
    earlier = kit.state(raw, "frame")
    if case == "rows":
        state = kit.state(raw.iloc[:4], "part", line_no=2, parents=[earlier])
    elif case == "z-scores":
        state = kit.state((raw - raw.mean()) / raw.std(), "scaled", line_no=2, parents=[earlier])
    elif case == "label of a feature":
        state = _labels(kit, [10.0, 12.0, 12.0, 10.0, 10.0, 12.0], "spend", parents=[earlier])
    elif case == "label column":
        state = _labels(kit, list(raw["spend"]), "spend", parents=[earlier])
    elif case == "rows of the label column":
        state = _labels(kit, list(raw["spend"].iloc[:4]), "spend", parents=[earlier])
    else:
        earlier = _labels(kit, [1.0, 2.0, 1.0, 2.0, 1.0, 2.0], "priority")
        state = kit.state(pd.Series([1.0, 2.0, 1.0], name="priority"), "w_train", line_no=3, parents=[earlier])
    tests = DistributionChangesTestRecommender(drift_pool(kit)).recommend(state)
    assert bool([test for test in tests if test.parameters["comparison_dataset"] == earlier.object_id]) is compared


def test_a_model_evaluated_twice_on_one_fold_and_on_a_slice_of_its_training_rows(kit, model_pool):
    rows = pd.DataFrame({"v": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]})
    train, train_y = kit.state(rows.iloc[:4], "X_tr"), kit.state(rows["v"].iloc[:4] > 2, "y_tr")
    # One expression on two lines (`predict_proba` then `predict`): two objects of the same rows.
    fold, fold_again = kit.state(rows.iloc[4:], "X_va"), kit.state(rows.iloc[4:].copy(), "X_va")
    fold_y, fold_y_again = kit.state(rows["v"].iloc[4:] > 2, "y_va"), kit.state(rows["v"].iloc[4:] > 2, "y_va")
    head, head_y = kit.state(rows.iloc[:2], "X_tr.iloc[:2]"), kit.state(rows["v"].iloc[:2] > 2, "y_tr.iloc[:2]")
    model = kit.model(training_dataset=train, training_labels=train_y,
                      validation_dataset=[fold, fold_again, head], validation_labels=[fold_y, fold_y_again, head_y])
    tests = ModelTestRecommender(model_pool).recommend(model)
    assert [(test.name, test.parameters.get("dataset"), test.parameters.get("comparison_dataset")) for test in tests] \
        == [("accuracy", fold.object_id, None), ("accuracy", head.object_id, None),
            ("drift_between", train.object_id, fold.object_id)]
