"""The test configuration: a template from the test pool, or a copy bound to scanned states."""

from __future__ import annotations

import copy
from enum import Enum
from typing import TYPE_CHECKING, Any, Optional

from pydantic import BaseModel, ConfigDict, Field, PrivateAttr, model_validator

from ovix_vantrel.engine.utils.semver_pydantic import OvixSemanticVersion

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner import State
    from ovix_vantrel.engine.interfaces.ovix_tests.base_test import OvixV2Test
    from ovix_vantrel.engine.interfaces.scanner import AbstractCodeScannerResult


class Category(str, Enum):
    GENERAL = "general"
    GREAT_EXPECTATIONS = "great_expectations"
    DATA_PATTERNS = "data_patterns"
    DISTRIBUTION_DIFFERENCES = "distribution_differences"
    MIXED_DATATYPES = "mixed_datatypes"
    ANOMALY_DETECTION = "anomaly_detection"
    UNIVARIATE = "univariate"
    MODEL = "model"
    CATEGORICAL_DATA = "categorical_data"


class FeatureType(str, Enum):
    CATEGORICAL = "categorical"
    NUMERICAL = "numerical"
    DATETIME = "datetime"


class TestCondition(BaseModel):
    """What a template asks of the states it may be bound to."""

    __test__ = False  # not a pytest test class, despite its name

    model_config = ConfigDict(extra="ignore")

    number_of_datasets_required: int
    number_of_models_required: int
    minimum_number_of_dataset_features: int
    minimum_number_of_dataset_id_features: int = 0
    requires_parents: bool = False


def _describe_state(state: State, written: str | None = None) -> dict[str, Any]:
    # The name the script wrote where it bound the object comes first (one object held by several
    # variables is shown as the binding's own call named it), else the state's own name: the one
    # a test's reply shows it by.
    names = list(state.names)
    first = written or state.state_name
    if first is not None:
        names = [first] + [name for name in names if name != first]
    return {"names": names, "line_no": state.line_no, "state_id": str(state.state_id)}


def _enum_text(value: Any) -> Any:
    # Fields may have been assigned plain text after validation; both forms give the text.
    return value.value if isinstance(value, Enum) else value


class EntityTest(BaseModel):
    """A test template or a bound test.

    Equality and the hash look at what identifies a run: alias, version and parameters.
    """

    model_config = ConfigDict(extra="ignore")

    name: str
    # Absent means "same as name"; an explicit null is rejected because the
    # default is not validated but a given value is.
    alias: str = None  # type: ignore[assignment]
    category: Category
    parameters: dict[str, Any]
    number_of_datasets_required: int
    number_of_models_required: int
    description: str
    feature_type: list[FeatureType]
    version: OvixSemanticVersion
    active: bool
    metadata: dict[str, Any] = Field(default_factory=dict)
    requires_dataset_features: bool = False
    condition: Optional[TestCondition] = None
    dsa_eligible: bool = True

    _has_train_validation_dataset: Optional[bool] = PrivateAttr(default=None)
    _rank: Optional[int] = PrivateAttr(default=None)

    def __hash__(self) -> int:
        # What equality compares and nothing else, so that equal tests hash alike.
        # Parameter values may be unhashable or equal across types (1 and 1.0): their keys serve.
        return hash((self.alias, str(self.version), frozenset(self.parameters)))

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, EntityTest):
            return False
        # Alias and version are compared as a pair: joined into one text, alias "a1"
        # with version "2.0.0" would pass for alias "a" with version "12.0.0".
        return (self.alias, str(self.version)) == (other.alias, str(other.version)) and (
            self.parameters == other.parameters
        )

    @model_validator(mode="after")
    def check_alias(self) -> EntityTest:
        if self.alias is None:
            self.alias = self.name
        return self

    def update_parameters(self, state: State, parameter_name: str, written: str | None = None) -> None:
        """Bind ``parameter_name`` to ``state`` in place and describe the state in ``metadata``;
        ``written``, the expression the script wrote for the state where it bound it, is named first."""
        self.parameters[parameter_name] = state.object_id
        if "parameters" not in self.metadata:
            self.metadata["parameters"] = {}
        self.metadata["parameters"][parameter_name] = _describe_state(state, written)

    def to_dict(self) -> dict[str, Any]:
        data = self.model_dump(exclude={"version"})
        data["category"] = _enum_text(data["category"])
        data["feature_type"] = [_enum_text(kind) for kind in data["feature_type"]]
        return data

    def to_json(self) -> str:
        return self.model_dump_json()

    def has_train_validation_dataset(self, scan_result: AbstractCodeScannerResult) -> bool:
        """Whether a parameter holds a model's training or validation data; decided once."""
        if self._has_train_validation_dataset is not None:
            return self._has_train_validation_dataset
        found = False
        if self.number_of_datasets_required != 0:
            found = self._binds_model_data(scan_result)
        self._has_train_validation_dataset = found
        return found

    def _binds_model_data(self, scan_result: AbstractCodeScannerResult) -> bool:
        models = scan_result.get_models()
        for value in self.parameters.values():
            if value is None:
                continue  # an unbound parameter is nobody's training or validation data
            for model in models:
                if value in _model_data_ids(model):
                    return True
        return False

    def get_test_rank(self, scan_result: AbstractCodeScannerResult) -> int:
        """1 model tests, 2 general tests taking a model, 3 general tests on a model's
        training or validation data, 4 the rest; decided once."""
        if self._rank:
            return self._rank
        if self.category == Category.MODEL:
            rank = 1
        elif self.category == Category.GENERAL:
            if self.number_of_models_required > 0:
                rank = 2
            elif self.has_train_validation_dataset(scan_result):
                rank = 3
            else:
                rank = 4
        else:
            rank = 4
        self._rank = rank
        return rank

    @property
    def test(self) -> OvixV2Test:
        # Imported on use: the built-in tests pull in the table library, which the
        # many modules that only handle templates do not need.
        from ovix_vantrel.engine.implementations.ovix_tests.ovix_test_mappings import OVIX_TEST_MAPPING

        return OVIX_TEST_MAPPING[self.alias]

    def create_entity(self, state: State, features: list[str]) -> EntityTest:
        """A copy bound to ``state`` on its "dataset" parameter; this template stays as it is."""
        bound = copy.deepcopy(self)
        if "dataset" in bound.parameters:
            bound.parameters["dataset"] = state.object_id
            bound.parameters["features"] = features
            bound.metadata = {"parameters": {}}
            bound.metadata["parameters"]["dataset"] = _describe_state(state)
        return bound

    def get_test_details(self) -> dict[str, Any]:
        return {
            "test_name": self.name,
            "description": self.description,
            "dataset_object_id": self._object_id_text("dataset"),
            "comparison_dataset_object_id": self._object_id_text("comparison_dataset"),
            "model_object_id": self._object_id_text("model"),
        }

    def _object_id_text(self, parameter_name: str) -> Optional[str]:
        value = self.parameters.get(parameter_name)
        return None if value is None else str(value)


def _model_data_ids(model: Any) -> list[Optional[int]]:
    """Object ids of a model's training and validation data, null for missing or empty training data."""
    ids: list[Optional[int]] = []
    for training in (model.training_dataset, model.training_labels):
        ids.append(training.object_id if training else None)
    ids.extend(state.object_id for state in model.validation_dataset)
    ids.extend(state.object_id for state in model.validation_labels)
    return ids
