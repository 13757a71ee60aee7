from __future__ import annotations

import copy
import json
from typing import Any

import pandas as pd
import pytest
from pydantic import TypeAdapter, ValidationError
from semver import Version

import ovix_vantrel.engine.entities.test_config as test_config_package
from ovix_vantrel.engine.entities.scanner import DataframeState, ModelState
from ovix_vantrel.engine.entities.test_config.entity_test import (
    Category,
    EntityTest,
    FeatureType,
    TestCondition,
)
from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult


def template_fields(**overrides: Any) -> dict[str, Any]:
    fields: dict[str, Any] = {
        "name": "scan_missing_data",
        "category": "general",
        "parameters": {"dataset": None},
        "number_of_datasets_required": 1,
        "number_of_models_required": 0,
        "description": "share of missing values",
        "feature_type": ["numerical"],
        "version": "2.0.0",
        "active": True,
    }
    fields.update(overrides)
    return fields


def frame_state(rows: int = 3, name: str = "frame", line_no: int = 4) -> DataframeState:
    return DataframeState(line_no=line_no, value=pd.DataFrame({"a": range(rows)}), names={name})


class Estimator:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


def model_state(**data: Any) -> ModelState:
    return ModelState(line_no=9, value=Estimator(), names={"model"}, **data)


def scan_of(*states) -> CodeScannerResult:
    scan = CodeScannerResult()
    for state in states:
        scan.add_result(state)
    return scan


FIELD_ORDER = [
    "name", "alias", "category", "parameters", "number_of_datasets_required",
    "number_of_models_required", "description", "feature_type", "version", "active",
    "metadata", "requires_dataset_features", "condition", "dsa_eligible",
]
CONDITION = {"number_of_datasets_required": 1, "number_of_models_required": 0,
             "minimum_number_of_dataset_features": 2}


def make(**overrides) -> EntityTest:
    return EntityTest.model_validate(template_fields(**overrides))


def test_package_exports_and_enumeration_values():
    assert test_config_package.__all__ == ["Category", "EntityTest", "FeatureType"]
    assert [c.value for c in Category] == [
        "general", "great_expectations", "data_patterns", "distribution_differences",
        "mixed_datatypes", "anomaly_detection", "univariate", "model", "categorical_data"]
    assert [f.value for f in FeatureType] == ["categorical", "numerical", "datetime"]
    assert Category.MODEL == "model" and FeatureType.DATETIME == "datetime"


@pytest.mark.parametrize(
    ("overrides", "check"),
    [
        ({}, lambda t: t.alias == "scan_missing_data"),
        ({"alias": "missing"}, lambda t: t.alias == "missing" and t.name == "scan_missing_data"),
        ({"category": "model"}, lambda t: t.category is Category.MODEL),
        ({"feature_type": []}, lambda t: t.feature_type == []),
        ({"feature_type": ["datetime", "categorical"]},
         lambda t: t.feature_type == [FeatureType.DATETIME, FeatureType.CATEGORICAL]),
        ({}, lambda t: (t.condition, t.metadata, t.requires_dataset_features, t.dsa_eligible)
         == (None, {}, False, True)),
        ({"condition": CONDITION},
         lambda t: t.condition == TestCondition(**CONDITION, minimum_number_of_dataset_id_features=0,
                                                requires_parents=False)),
        ({"condition": {**CONDITION, "requires_parents": True, "minimum_number_of_dataset_id_features": 1,
                        "unknown": 5}},
         lambda t: t.condition.requires_parents and t.condition.minimum_number_of_dataset_id_features == 1),
        ({"version": "2.1.0-rc.1+build.5"}, lambda t: t.version == Version(2, 1, 0, "rc.1", "build.5")),
        ({"version": Version(3, 0, 0)}, lambda t: str(t.version) == "3.0.0"),
    ],
)
def test_valid_templates(overrides, check):
    assert check(make(**overrides))


@pytest.mark.parametrize(
    ("overrides", "failing_field"),
    [
        ({"alias": None}, "alias"),
        ({"metadata": None}, "metadata"),
        ({"parameters": None}, "parameters"),
        ({"name": None}, "name"),
        ({"category": "Model"}, "category"),
        ({"category": "MODEL"}, "category"),
        ({"feature_type": ["text"]}, "feature_type"),
        ({"version": "2.0"}, "version"),
        ({"version": 2}, "version"),
        ({"condition": {"number_of_datasets_required": 1, "number_of_models_required": 0}},
         "minimum_number_of_dataset_features"),
    ],
)
def test_invalid_templates_name_the_failing_field(overrides, failing_field):
    with pytest.raises(ValidationError, match=failing_field):
        make(**overrides)


@pytest.mark.parametrize("required", ["name", "category", "parameters", "number_of_datasets_required",
                                      "number_of_models_required", "description", "feature_type",
                                      "version", "active"])
def test_every_required_key_must_be_present(required):
    fields = template_fields()
    del fields[required]
    with pytest.raises(ValidationError, match=required):
        EntityTest.model_validate(fields)


def test_unknown_keys_are_ignored_and_never_written_back():
    test = make(type="pandas_logic_test")
    assert "type" not in test.to_dict()
    assert "type" not in json.loads(test.to_json())


def test_json_text_is_validated_with_the_version_as_text():
    text = json.dumps(template_fields(alias="missing", condition=CONDITION))
    test = EntityTest.model_validate_json(text)
    assert (test.alias, str(test.version), test.condition.minimum_number_of_dataset_features) == (
        "missing", "2.0.0", 2)
    with pytest.raises(ValidationError, match="version"):
        EntityTest.model_validate_json(json.dumps(template_fields(version=None)))


def test_a_list_fails_as_a_whole_on_one_bad_template():
    templates = [template_fields(), template_fields(category="Model")]
    with pytest.raises(ValidationError, match="category"):
        TypeAdapter(list[EntityTest]).validate_python(templates)


def test_to_json_writes_every_field_in_order_as_json_values():
    test = make(alias="missing", condition=CONDITION, metadata={"source": "pool"})
    written = json.loads(test.to_json())
    assert list(written) == FIELD_ORDER
    assert (written["category"], written["feature_type"], written["version"]) == ("general", ["numerical"], "2.0.0")
    assert written["condition"] == {**CONDITION, "minimum_number_of_dataset_id_features": 0,
                                    "requires_parents": False}


def test_to_dict_leaves_version_out_and_rebuilds_the_test_with_it():
    test = make(category="model", feature_type=["categorical"], condition=CONDITION,
                parameters={"model": 12, "metric_filter": ["accuracy"]})
    mapping = test.to_dict()
    assert list(mapping) == [f for f in FIELD_ORDER if f != "version"]
    assert type(mapping["category"]) is str and mapping["category"] == "model"
    assert [type(kind) for kind in mapping["feature_type"]] == [str]
    assert mapping["condition"]["minimum_number_of_dataset_features"] == 2
    rebuilt = EntityTest.model_validate({**json.loads(json.dumps(mapping)), "version": "2.0.0"})
    assert rebuilt.to_json() == test.to_json()


def test_to_json_fails_on_a_parameter_that_is_no_json():
    test = make(parameters={"dataset": object()})
    with pytest.raises(Exception):
        test.to_json()


@pytest.mark.parametrize(
    ("left", "right", "equal"),
    [
        ({"alias": "missing"}, {"alias": "missing", "name": "other", "description": "other",
                                "metadata": {"k": 1}, "category": "model", "active": False}, True),
        ({}, {"name": "other"}, False),
        ({"alias": "a"}, {"alias": "a", "version": "2.0.1"}, False),
        ({"alias": "a"}, {"alias": "b"}, False),
        ({}, {"parameters": {"dataset": 5}}, False),
        # alias and version must not run into each other
        ({"alias": "a1", "version": "2.0.0"}, {"alias": "a", "version": "12.0.0"}, False),
        ({"version": "2.0.0"}, {"version": Version(2, 0, 0)}, True),
    ],
)
def test_equality_reads_alias_version_and_parameters(left, right, equal):
    assert (make(**left) == make(**right)) is equal


def test_a_test_never_equals_another_kind_of_object():
    test = make()
    assert test != test.to_dict()
    assert test != test.to_json()


def test_equal_tests_hash_alike_whatever_else_differs():
    plain, described = make(), make(metadata={"k": 1}, description="other words", name="renamed", alias="scan_missing_data")
    assert plain == described and hash(plain) == hash(described)
    assert len({plain, make(), described, make(parameters={"dataset": 1.0}), make(parameters={"dataset": 1})}) == 2


def test_deep_copy_carries_caches_and_shares_nothing_mutable():
    test = make(condition=CONDITION, metadata={"parameters": {"dataset": {"names": ["x"]}}})
    test.get_test_rank(scan_of())
    twin = copy.deepcopy(test)
    twin.parameters["dataset"] = 1
    twin.metadata["parameters"]["dataset"]["names"].append("y")
    twin.feature_type.append(FeatureType.DATETIME)
    assert test.parameters == {"dataset": None}
    assert test.metadata["parameters"]["dataset"]["names"] == ["x"]
    assert test.feature_type == [FeatureType.NUMERICAL]
    assert twin.get_test_rank(scan_of(model_state(validation_dataset=[frame_state()]))) == 4
    assert twin.condition is not test.condition


def describes(state) -> dict:
    return {"names": list(state.names), "line_no": state.line_no, "state_id": str(state.state_id)}


def test_update_parameters_binds_roles_in_place_and_keeps_other_metadata():
    frame, labels = frame_state(name="x_train", line_no=7), frame_state(name="y_train", line_no=8)
    test = make(metadata={"source": "pool"})
    test.update_parameters(frame, "dataset")
    test.update_parameters(labels, "dataset_label")
    assert test.parameters == {"dataset": frame.object_id, "dataset_label": labels.object_id}
    assert test.metadata == {"source": "pool",
                             "parameters": {"dataset": describes(frame), "dataset_label": describes(labels)}}
    assert test.metadata["parameters"]["dataset"] == {"names": ["x_train"], "line_no": 7,
                                                      "state_id": str(frame.state_id)}
    other = frame_state(name="x_test", line_no=12)
    test.update_parameters(other, "dataset")
    assert test.parameters["dataset"] == other.object_id
    assert test.metadata["parameters"]["dataset"] == describes(other)


def test_create_entity_binds_a_copy_on_its_dataset():
    template = make(parameters={"dataset": None, "threshold": 0.5}, metadata={"source": "pool"})
    before = template.to_json()
    state, features = frame_state(), ["a", "b"]
    bound = template.create_entity(state, features)
    assert bound.parameters == {"dataset": state.object_id, "threshold": 0.5, "features": ["a", "b"]}
    assert bound.parameters["features"] is features
    assert bound.metadata == {"parameters": {"dataset": describes(state)}}
    assert template.to_json() == before


def test_create_entity_without_a_dataset_role_returns_an_equal_copy():
    template = make(category="model", parameters={"model": None}, metadata={"source": "pool"})
    bound = template.create_entity(frame_state(), ["a"])
    assert bound == template and bound is not template
    assert bound.metadata == {"source": "pool"} and bound.metadata is not template.metadata


@pytest.mark.parametrize(
    ("parameters", "details"),
    [
        ({"dataset": 140231, "comparison_dataset": None},
         {"dataset_object_id": "140231", "comparison_dataset_object_id": None, "model_object_id": None}),
        ({"dataset": 1, "comparison_dataset": 2, "model": 3},
         {"dataset_object_id": "1", "comparison_dataset_object_id": "2", "model_object_id": "3"}),
        ({}, {"dataset_object_id": None, "comparison_dataset_object_id": None, "model_object_id": None}),
    ],
)
def test_get_test_details(parameters, details):
    test = make(parameters=parameters, description="checks things")
    result = test.get_test_details()
    assert list(result) == ["test_name", "description", "dataset_object_id",
                            "comparison_dataset_object_id", "model_object_id"]
    assert result == {"test_name": "scan_missing_data", "description": "checks things", **details}


def test_test_property_looks_the_alias_up_in_the_built_in_table(test_mapping):
    assert make(category="univariate", alias="z_score").test is test_mapping["z_score"]
    assert make(name="pandas_logic_test", category="data_patterns").test is test_mapping["pandas_logic_test"]
    with pytest.raises(KeyError, match="model_accuracy"):
        make(category="model", alias="model_accuracy").test


# Ranking: each row builds a scan from named states and binds the test's parameters to them.
def _rank_scan() -> dict[str, Any]:
    states = {name: frame_state(name=name) for name in ("x_train", "x_val", "y_val", "other")}
    states["empty_train"] = frame_state(rows=0, name="empty_train")
    states["model"] = model_state(training_dataset=states["x_train"], validation_dataset=[states["x_val"]],
                                  validation_labels=[states["y_val"]])
    states["model_on_empty"] = model_state(training_dataset=states["empty_train"])
    return states


@pytest.mark.parametrize(
    ("category", "datasets", "models", "bound", "scan_holds", "rank"),
    [
        ("model", 0, 1, {"model": "model"}, (), 1),
        ("general", 1, 1, {"dataset": "other"}, (), 2),
        ("general", 1, 0, {"dataset": "x_val"}, ("model",), 3),
        ("general", 1, 0, {"dataset": "other", "comparison_dataset": "y_val"}, ("model",), 3),
        ("general", 1, 0, {"dataset": "x_train"}, ("model",), 3),
        ("general", 1, 0, {"dataset": "other"}, ("model",), 4),
        ("general", 0, 0, {"dataset": "x_val"}, ("model",), 4),
        ("general", 1, 0, {"dataset": "x_val"}, (), 4),
        ("univariate", 1, 0, {"dataset": "x_val"}, ("model",), 4),
        ("distribution_differences", 2, 0, {"dataset": "x_train"}, ("model",), 4),
        # a training set without rows is no training data
        ("general", 1, 0, {"dataset": "empty_train"}, ("model_on_empty",), 4),
        # an unbound role is nobody's data, not even a model's missing training data
        ("general", 1, 0, {"dataset": None}, ("model",), 4),
        ("general", 1, 0, {"dataset": None}, ("model_on_empty",), 4),
    ],
)
def test_get_test_rank(category, datasets, models, bound, scan_holds, rank):
    states = _rank_scan()
    parameters = {role: None if name is None else states[name].object_id for role, name in bound.items()}
    test = make(category=category, number_of_datasets_required=datasets, number_of_models_required=models,
                parameters=parameters)
    assert test.get_test_rank(scan_of(*(states[name] for name in scan_holds))) == rank


def test_rank_and_training_check_are_decided_once():
    states = _rank_scan()
    test = make(parameters={"dataset": states["x_val"].object_id})
    assert test.has_train_validation_dataset(scan_of()) is False
    assert test.get_test_rank(scan_of(states["model"])) == 4
    assert test.has_train_validation_dataset(scan_of(states["model"])) is False

    fresh = make(parameters={"dataset": states["x_val"].object_id})
    assert fresh.get_test_rank(scan_of(states["model"])) == 3
    fresh.parameters["dataset"] = states["other"].object_id
    assert fresh.get_test_rank(scan_of()) == 3
    assert fresh.to_dict() == make(parameters={"dataset": states["other"].object_id}).to_dict()


def test_training_check_needs_no_scan_when_no_dataset_is_required():
    class NoScan:
        def get_models(self):
            raise AssertionError("the scan must not be consulted")

    assert make(number_of_datasets_required=0).has_train_validation_dataset(NoScan()) is False
