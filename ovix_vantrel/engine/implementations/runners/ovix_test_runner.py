"""The context-aware runner: one bound test on the states of one scan.

Univariate and data-pattern tests run on the scanned frame with the built-in tests; every other
test runs in the library, on a snapshot built from the scanned frames and model, through the
snapshot operation the test names.
"""

from __future__ import annotations

import copy
import functools
import uuid
import weakref
from collections import OrderedDict
from datetime import datetime, timezone
from typing import Any, Optional

import numpy as np
import pandas as pd

from ovix_vantrel.engine.entities.results import EntityTestResult
from ovix_vantrel.engine.entities.test_config.entity_test import Category, EntityTest
from ovix_vantrel.engine.interfaces.runners.abstract_runner import ContextAwareAbstractRunner
from ovix_vantrel.engine.implementations.test_recommenders._binding import holds_no_rows
from ovix_vantrel.engine.implementations.test_recommenders.generic_dataset_test_recommender import checks_nothing_of

COMPARISON_SCANS = (
    "scan_target_leakage_comparison",
    "scan_concept_drift_metrics_rca",
    "scan_concept_drift_metrics",
    "scan_target_drift_metrics_rca",
    "scan_target_drift_metrics",
    "scan_drift_metrics_rca",
    "scan_drift_metrics",
)
# The stand-in target of a dataset bound without labels: a text constant, which no numeric,
# sparsity or category test ever finds fault with.
NO_TARGET_COLUMN = "(no target)"
NO_TARGET_VALUE = "none"
BINDING_KEYS = ("dataset", "comparison_dataset", "comparison_dataset_label", "dataset_label", "model")

# Names from outside (a test's name, a test's alias) only ever select these operations.
_EXTRA_SNAPSHOT_OPERATIONS = ("unknown_missing_categories_scan",)


class TestFormatError(Exception):
    """A scanned object the library could not take; carries the summary and the cause."""

    __test__ = False  # not a pytest test class, despite its name

    def __init__(self, summary: str, cause: BaseException) -> None:
        self.errors = [Exception(summary), cause]
        super().__init__(self.errors)

    def __str__(self) -> str:
        return f"{self.errors[0]}: {self.errors[1]}"


# The library datasets built from each scan's frames, by what they were built from. The tests of a
# scan read the same few frames again and again; building a dataset of a wide frame (its roles, its
# checksums) costs more than many of the scans that read it. They go with the scan they were built of,
# the most recently used few of them: an RCA cuts a frame into many column sets, each a copy.
_BUILT_DATASETS: "weakref.WeakKeyDictionary[Any, OrderedDict]" = weakref.WeakKeyDictionary()
KEPT_DATASETS_PER_SCAN = 8


def built_once(code_scan_results: Any, key: tuple, build: Any) -> Any:
    """The dataset `build()` makes of the scan's frames that `key` names, built on the first asking."""
    try:
        built = _BUILT_DATASETS.setdefault(code_scan_results, OrderedDict())
    except TypeError:  # a result that cannot be referenced weakly keeps nothing
        return build()
    if key in built:
        built.move_to_end(key)
        return built[key]
    dataset = built[key] = build()
    while len(built) > KEPT_DATASETS_PER_SCAN:
        built.popitem(last=False)
    return dataset


def _features_key(parameters_metadata: Optional[dict], parameter_name: str) -> Any:
    if parameters_metadata is None or parameter_name not in parameters_metadata:
        return None
    columns = parameters_metadata[parameter_name].get("features")
    return tuple(columns) if isinstance(columns, list) else None


def _now() -> datetime:
    return datetime.now(timezone.utc)


def _empty(value: Any) -> bool:
    return value is None or value == 0 or (hasattr(value, "__len__") and len(value) == 0)


# The scans that measure a classifier against a positive and a negative outcome, by the names
# they take them under (1 and 0 unless given).
_OUTCOME_ARGUMENTS = {
    "scan_accuracy_metrics": ("positive_outcome_label", "negative_outcome_label"),
    "scan_accuracy_metrics_rca": ("positive_outcome_class", "negative_outcome_class"),
}


def _own_outcome_labels(snapshot: Any, name: str, parameters: dict) -> dict:
    """The outcome labels of a script's classifier of labels such as "yes"/"no", which the library's
    1 and 0 are none of (it refuses those): the labels' last positive and first negative, unless the
    test gives its own."""
    from ovix_vantrel.core.snapshots.snapshot_scans._model_refusals import outcome_labels_of

    arguments = _OUTCOME_ARGUMENTS.get(name)
    if arguments is None or snapshot.bias_params is not None or any(key in parameters for key in arguments):
        return {}
    own = outcome_labels_of(snapshot.dataset, 1, 0)
    return {} if own is None else dict(zip(arguments, own))


# The rates of one class each, by the outcome argument that names the class.
_CLASS_RATES = {"true_pos_rate": "positive_outcome_label", "true_neg_rate": "negative_outcome_label"}


def _class_count(snapshot: Any) -> int:
    try:
        target = snapshot.dataset.target
        return int(pd.Series(np.asarray(target).ravel()).nunique(dropna=True))
    except Exception:  # a target read only through a job (a Spark frame): not counted here
        return 0


def name_rate_classes(snapshot: Any, name: str, parameters: dict, result: tuple) -> None:
    """Beside each rate of one class, the class it is for, where the labels have more than two: the
    rates of a three-class model are those of two of its classes, which the output names."""
    if name not in _OUTCOME_ARGUMENTS or _class_count(snapshot) <= 2:
        return
    defaults = {"positive_outcome_label": 1, "negative_outcome_label": 0}
    for table in result[1:]:
        if not isinstance(table, pd.DataFrame) or "metric" not in table.columns or table.empty:
            continue
        metrics = [getattr(metric, "__name__", metric) for metric in table["metric"]]
        table["outcome_label"] = [
            parameters.get(_CLASS_RATES[metric], defaults[_CLASS_RATES[metric]]) if metric in _CLASS_RATES else None
            for metric in metrics]


def labels_named(target: Any, name: Any) -> Any:
    """One column of labels under `name`: the labels a comparison measures against the base's, which a
    script may have rebuilt as a new Series without a name (`pd.Series(np.where(...))`) or under another."""
    if name is None:
        return target
    if isinstance(target, pd.Series) and target.name != name:
        return target.rename(name)
    if isinstance(target, pd.DataFrame) and target.shape[1] == 1 and target.columns[0] != name:
        return target.set_axis([name], axis=1)
    return target


def labels_apart(features: Any, target: Any) -> Any:
    """The labels under a name no column of the features has. The labels are data of their own,
    whatever they are called: a label computed from a feature keeps that feature's name
    (`(frame["f1"] > 0).astype(int)`), and a frame may hold a column named like the label."""
    if not isinstance(features, pd.DataFrame) or not isinstance(target, (pd.Series, pd.DataFrame)):
        return target
    names = [target.name] if isinstance(target, pd.Series) else list(target.columns)
    taken = set(features.columns)
    if not taken.intersection(names):
        return target
    own = ["label"] if len(names) == 1 else [f"label{n}" for n in range(1, len(names) + 1)]
    while taken.intersection(own):
        own = [f"{name}_" for name in own]
    if isinstance(target, pd.Series):
        return target.rename(own[0])
    return target.set_axis(own, axis=1)


def compared_categories(test: EntityTest) -> Optional[tuple]:
    """The columns a test of categories was bound to compare, which the recommender chose as classes
    (text, truth values, whole-number codes): the library is told they are categories rather than left
    to guess, as its guess reads numbers as categories only where a table of thousands of rows repeats
    them, and it refuses to compare a column it reads as measured numbers. None for other tests."""
    features = test.parameters.get("features")
    if test.category != Category.CATEGORICAL_DATA or not isinstance(features, (list, tuple)) or not features:
        return None
    return tuple(features)


def declared_roles(frame: Any, categories: Optional[tuple]) -> dict:
    """The builder's argument that lists the categorical columns of `frame`: those the library guesses,
    with `categories` among them; none (the library guesses alone) where no categories are declared."""
    if categories is None or not isinstance(frame, pd.DataFrame):
        return {}
    from ovix_vantrel.core.utils import guess_cont_cat_col

    guessed, _ = guess_cont_cat_col(frame, np.array([str(column) for column in frame.columns]))
    declared, guessed_text = set(categories), set(guessed.tolist())
    return {"cat_col": [column for column in frame.columns if column in declared or str(column) in guessed_text]}


def _labels_name(dataset: Any) -> Any:
    """The name of the labels `dataset` was built with, which the labels it is compared with take; None
    where it has none of its own (a stand-in target) or cannot tell it."""
    name = getattr(dataset, "target_name", None)
    return None if name is None or name == NO_TARGET_COLUMN else name


def snapshot_operation(snapshot: Any, name: str) -> Any:
    """The snapshot's test operation called ``name``, or None; only scan operations are reachable."""
    if not (name.startswith("scan_") or name in _EXTRA_SNAPSHOT_OPERATIONS):
        return None
    operation = getattr(snapshot, name, None)
    return operation if callable(operation) else None


def validator_expectation(validator: Any, name: str) -> Any:
    """The validator's expectation called ``name``, or None; only expect_* methods are reachable."""
    if not name.startswith("expect_"):
        return None
    operation = getattr(validator, name, None)
    return operation if callable(operation) else None


@functools.cache
def _held_text_builder() -> Any:
    """The dataset builder that leaves every column as the frame holds it (the library's own converts
    number-like text to numbers); made on first use, as the builder module is heavy to import."""
    from ovix_vantrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder

    class HeldTextDatasetBuilder(SimpleDatasetBuilder):
        @classmethod
        def _convert(cls, frame: pd.DataFrame, reading: Any) -> None:
            pass

    return HeldTextDatasetBuilder


class OvixV1ContextAwareRunner(ContextAwareAbstractRunner):
    def __init__(self, code_scan_results: Any, rca_recommender: Any = None, telemetry: Any = None) -> None:
        self.code_scan_results = code_scan_results
        self.rca_recommender = rca_recommender
        self.telemetry = telemetry

    @staticmethod
    def _get_filtered_dataframe_or_series(parameters_metadata: Optional[dict], adataframe_state: Any,
                                          parameter_name: str) -> Any:
        columns = None
        if parameters_metadata is not None and parameter_name in parameters_metadata:
            columns = parameters_metadata[parameter_name].get("features")
        frame = adataframe_state.dataframe
        if isinstance(columns, list) and isinstance(frame, pd.DataFrame):
            wanted = set(columns)
            return frame[[label for label in frame.columns if label in wanted]]
        return frame

    @staticmethod
    def _construct_v1_dataset(code_scan_results: Any, dataset_features_name: str, dataset_label_name: str,
                              parameters: dict, parameters_metadata: Optional[dict], as_held: bool = False,
                              label_name: Any = None, categories: Optional[tuple] = None) -> Any:
        if _empty(parameters.get(dataset_features_name)):
            return None
        # By the text of what the request bound, which may be of any type.
        key = ("dataset", as_held, repr(label_name), repr(categories),
               repr((parameters[dataset_features_name], _features_key(parameters_metadata, dataset_features_name),
                     parameters.get(dataset_label_name), _features_key(parameters_metadata, dataset_label_name),
                     parameters.get("label"))))
        return built_once(code_scan_results, key, lambda: OvixV1ContextAwareRunner._build_v1_dataset(
            code_scan_results, dataset_features_name, dataset_label_name, parameters, parameters_metadata, as_held,
            label_name, categories))

    @staticmethod
    def _build_v1_dataset(code_scan_results: Any, dataset_features_name: str, dataset_label_name: str,
                          parameters: dict, parameters_metadata: Optional[dict], as_held: bool = False,
                          label_name: Any = None, categories: Optional[tuple] = None) -> Any:
        from ovix_vantrel.core.datasets.builders.simple_dataset_builder import DatasetError, SimpleDatasetBuilder

        runner = OvixV1ContextAwareRunner
        builder = _held_text_builder() if as_held else SimpleDatasetBuilder
        try:
            features_state = code_scan_results.get_dataframe_state_by_object_id(parameters[dataset_features_name])
            if features_state is None:
                return None
            features = runner._get_filtered_dataframe_or_series(parameters_metadata, features_state,
                                                                dataset_features_name)
            target = None
            if dataset_label_name in parameters:
                target_state = code_scan_results.get_dataframe_state_by_object_id(parameters[dataset_label_name])
                if target_state is not None:
                    # Both targets are cut by their own parameter's entry: the comparison target by
                    # "comparison_dataset_label", not by the base target's entry.
                    target = runner._get_filtered_dataframe_or_series(parameters_metadata, target_state,
                                                                      dataset_label_name)
            if isinstance(features, pd.Series):
                features = features.to_frame()
            if target is not None:
                return builder.datasets(validation_features=features,
                                        validation_target=labels_apart(features, labels_named(target, label_name)),
                                        **declared_roles(features, categories))
            label = parameters.get("label")
            if label is not None and not isinstance(label, str):
                raise TypeError(f"Dataset label (name) has unknown type '{type(label)}'")
            if label is None:
                features, label = runner._with_stand_in_target(features)
            return builder.dataset(features=features, label=label, **declared_roles(features, categories))
        except (DatasetError, ValueError) as error:
            raise TestFormatError("Dataset issue with the raw dataset", error) from error
        except Exception as error:
            raise TestFormatError("Failed to parse dataset to ovix 1.x format", error) from error

    @staticmethod
    def _with_stand_in_target(features: pd.DataFrame) -> tuple[pd.DataFrame, str]:
        """The frame with a constant column that serves as the dataset's target, and its name.

        A library dataset always has a target; left to choose, the builder takes the last
        column, which then drops out of every feature-wise test and makes the two sides of a
        comparison differ. A test bound to a frame without labels tests all of its columns."""
        name = NO_TARGET_COLUMN
        while name in features.columns:
            name += "_"
        return features.assign(**{name: NO_TARGET_VALUE}), name

    def run(self, test_config: EntityTest, line_no: Optional[int] = None,
            logs_storage: Any = None) -> EntityTestResult:
        alias = test_config.alias
        result = EntityTestResult(run_id=uuid.uuid4(), test_name=alias, test_params=test_config.parameters,
                                  test_started=_now(), test=test_config)
        test = copy.deepcopy(test_config)
        if self._checks_nothing(test):
            # Run, it would report a pass of a check it never made: it reports that it could not run.
            result.test_finished = _now()
        elif test.category in (Category.UNIVARIATE, Category.DATA_PATTERNS):
            self._run_built_in(test, result)
        else:
            self._run_in_library(test, alias, result)
        if logs_storage is not None:
            result.format_issue_summary()
            logs_storage.store(result)
        if self.telemetry is not None:
            self.telemetry.event(event_type="test", label=alias)
        if self.rca_recommender is not None:
            result.rca_config = self.rca_recommender.recommend(result)
        return result

    def _checks_nothing(self, test: EntityTest) -> bool:
        # A binding to several states (a list) is left to the test itself.
        bound = {key: self.code_scan_results.get_dataframe_state_by_object_id(value)
                 if isinstance(value := test.parameters[key], (int, str)) else None
                 for key in ("dataset", "comparison_dataset") if not _empty(test.parameters.get(key))}
        if any(state is not None and holds_no_rows(state) for state in bound.values()):
            return True
        if test.category not in (Category.GENERAL, Category.UNIVARIATE) or set(bound) != {"dataset"}:
            return False
        return bound["dataset"] is not None and checks_nothing_of(test, bound["dataset"])

    def _run_built_in(self, test: EntityTest, result: EntityTestResult) -> None:
        built_in = test.test
        if not built_in:
            raise NotImplementedError(f"Test: {test.name} is not implemented")
        state = self.code_scan_results.get_dataframe_state_by_object_id(test.parameters.get("dataset"))
        del test.parameters["dataset"]
        result.result = built_in(dataset=state, **test.parameters)
        result.test_ran = True
        result.test_finished = _now()

    def _run_in_library(self, test: EntityTest, alias: str, result: EntityTestResult) -> None:
        from ovix_vantrel.core import projects

        parameters = test.parameters
        metadata = test.metadata.get("parameters")
        # The mixed-datatype checks judge text as the script holds it: digit text ("1", "2") is text to
        # them, which the builder would otherwise have turned into numbers before they saw it.
        as_held = test.category == Category.MIXED_DATATYPES
        categories = compared_categories(test)
        dataset = self._construct_v1_dataset(self.code_scan_results, "dataset", "dataset_label", parameters, metadata,
                                             as_held, categories=categories)
        comparison = self._construct_v1_dataset(self.code_scan_results, "comparison_dataset",
                                                "comparison_dataset_label", parameters, metadata, as_held,
                                                _labels_name(dataset), categories)
        model = None
        if not _empty(parameters.get("model")):
            model, dataset, comparison = self._model_and_fallbacks(test, dataset, comparison)
        project = projects.open(name=alias)
        snapshot = project.snapshots.create(name=alias, dataset=dataset, comparison_dataset=comparison, model=model)
        for key in BINDING_KEYS:
            parameters.pop(key, None)
        if test.category == Category.GREAT_EXPECTATIONS:
            validator = snapshot.get_validator()
            expectation = validator_expectation(validator, alias)
            if expectation is not None:
                # As a one-entry suite: its arguments are checked and its row condition, if any, is
                # evaluated by the condition grammar rather than handed to the validator.
                segments, issues, summary = snapshot.scan_expectations(json_suite=[{alias: dict(parameters)}])
                result.test_ran = True
                result.result = (segments, issues, summary)
            else:
                result.test_ran = False
                result.result = None
            result.test_finished = _now()
            return
        operation = snapshot_operation(snapshot, test.name)
        if operation is None:
            raise ValueError(f'Unable to find appropriate test for "{alias}"')
        parameters.update(_own_outcome_labels(snapshot, test.name, parameters))
        segments, issues, summary = operation(**parameters)
        result.test_ran = True
        result.test_finished = _now()
        result.result = (segments, issues, summary)
        name_rate_classes(snapshot, test.name, parameters, result.result)

    def _model_and_fallbacks(self, test: EntityTest, dataset: Any, comparison: Any) -> tuple[Any, Any, Any]:
        from ovix_vantrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
        from ovix_vantrel.engine.implementations.runners.scanned_model import scanned_model

        def frame_of(state: Any, squeeze: bool = False) -> Any:
            if state is None:
                return None
            frame = state.dataframe
            return frame.squeeze(axis=1) if squeeze and isinstance(frame, pd.DataFrame) and frame.shape[1] == 1 \
                else frame

        def first(states: list) -> Any:
            return states[0] if states else None

        try:
            state = self.code_scan_results.get_model_state_by_object_id(test.parameters["model"])
            if state is None:
                return None, dataset, comparison
            model = scanned_model(state)

            def model_data(features: Any, labels: Any, label_name: Any = None) -> Any:
                key = ("model data", id(features), id(labels), repr(label_name))

                def build() -> Any:
                    frame = frame_of(features)
                    target = labels_named(frame_of(labels, squeeze=True), label_name)
                    return SimpleDatasetBuilder.datasets(validation_features=frame,
                                                         validation_target=labels_apart(frame, target))

                return built_once(self.code_scan_results, key, build)

            def validation_data() -> Any:
                return model_data(first(state.validation_dataset), first(state.validation_labels),
                                  _labels_name(dataset))

            if test.name in COMPARISON_SCANS:
                if dataset is None:
                    dataset = model_data(state.training_dataset, state.training_labels)
                if comparison is None:
                    comparison = validation_data()
            elif dataset is None:
                dataset = validation_data()
            return model, dataset, comparison
        except Exception as error:
            raise TestFormatError("Failed to parse model to ovix 1.x format", error) from error
