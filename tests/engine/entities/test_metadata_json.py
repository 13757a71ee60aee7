from __future__ import annotations

import json

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.engine.entities.scanner import DataframeState, FunctionMapping, ModelState


class Estimator:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x

    def __str__(self) -> str:
        return "Estimator(depth=3)"


def summary_of(frame: pd.DataFrame, **fields) -> dict:
    summary = DataframeState(line_no=1, value=frame, **fields).metadata_json()
    json.dumps(summary, allow_nan=False)  # what a strict parser accepts
    return summary


def test_data_summary_header():
    mapping = FunctionMapping(function_name="merge")
    state = DataframeState(line_no=1, value=pd.DataFrame({"a": [1.5, 2.5]}), names={"y", "X", "df"},
                           parent_func_mapping=mapping)
    summary = state.metadata_json()
    assert list(summary) == ["id", "object_id", "variable_names", "table", "columns", "parent_function"]
    assert summary["id"] == str(state.state_id) and summary["object_id"] == str(id(state.value))
    assert summary["variable_names"] == ["X", "df", "y"]
    assert summary["table"] == {"number_of_rows": 2, "number_of_columns": 1}
    assert summary["parent_function"] == mapping.metadata_json()
    assert summary_of(pd.DataFrame({"a": [1]}))["parent_function"] is None


def test_column_kinds_get_their_own_entries():
    rows = 1000
    frame = pd.DataFrame(
        {
            "code": [0] * 700 + [1] * 300,
            "row": np.arange(rows),
            "text": [f"free text {n}" for n in range(rows)],
            "amount": np.linspace(0.0, 10.0, rows),
        }
    )
    columns = summary_of(frame)["columns"]
    assert columns["code"] == {
        "dtype": "int64", "number_of_nulls": 0, "number_of_unique": 2, "is_id_feature": False,
        "category_counts": {"0": 700, "1": 300},
    }
    assert list(columns["code"]["category_counts"]) == ["0", "1"]
    assert columns["row"] == {"dtype": "int64", "number_of_nulls": 0, "number_of_unique": rows, "is_id_feature": True}
    assert list(columns["text"]) == ["dtype", "number_of_nulls", "number_of_unique", "is_id_feature"]
    assert columns["amount"]["min"] == 0.0 and columns["amount"]["max"] == 10.0
    assert columns["amount"]["mean"] == pytest.approx(5.0)
    assert columns["amount"]["std"] == pytest.approx(np.std(frame["amount"], ddof=1))  # sample deviation


def test_empty_table_summary():
    frame = pd.DataFrame({"x": pd.Series([], dtype="float64"), "s": pd.Series([], dtype="object")})
    summary = summary_of(frame)
    assert summary["table"]["number_of_rows"] == 0
    assert summary["columns"]["x"] == {
        "dtype": "float64", "number_of_nulls": 0, "number_of_unique": 0, "is_id_feature": False,
        "min": None, "max": None, "mean": None, "std": None,
    }
    assert list(summary["columns"]["s"]) == ["dtype", "number_of_nulls", "number_of_unique", "is_id_feature"]


@pytest.mark.parametrize(
    ("values", "expected"),
    [
        ([2.5, None, None], {"min": 2.5, "max": 2.5, "mean": 2.5, "std": None}),  # std of one value is NaN
        ([None, None], {"min": None, "max": None, "mean": None, "std": None}),
        ([1.0, np.inf, 2.0], {"min": 1.0, "max": None, "mean": None, "std": None}),
        ([-np.inf, np.inf, 0.5], {"min": None, "max": None, "mean": None, "std": None}),
    ],
)
def test_statistics_never_carry_non_finite_numbers(values, expected):
    column = summary_of(pd.DataFrame({"v": pd.Series(values, dtype="float64")}))["columns"]["v"]
    assert {key: column[key] for key in expected} == expected


def test_durations_are_summarised_in_seconds():
    column = summary_of(pd.DataFrame({"wait": pd.to_timedelta([1.5, 2.5, 2.5, 2.5] * 10, unit="s")}))["columns"]["wait"]
    assert (column["min"], column["max"]) == (1.5, 2.5)


def test_columns_of_lists_are_summarised():
    frame = pd.DataFrame({"tokens": [["a", "b"], ["a"], ["a", "b"], None] * 10, "n": np.arange(40) % 4})
    column = summary_of(frame)["columns"]["tokens"]
    assert column == {"dtype": "object", "number_of_nulls": 10, "number_of_unique": 2, "is_id_feature": False}


def test_values_sharing_a_text_add_their_counts():
    frame = pd.DataFrame({"mixed": [1] * 30 + ["1"] * 20 + ["b"] * 40})
    counts = summary_of(frame)["columns"]["mixed"]["category_counts"]
    assert counts == {"b": 40, "1": 50}


def test_model_summary():
    def data(rows: int) -> DataframeState:
        return DataframeState(line_no=1, value=pd.DataFrame({"a": range(rows)}))

    train, labels, first, second, first_labels = data(3), data(3), data(2), data(2), data(2)
    model = ModelState(
        line_no=1, value=Estimator(), names={"model", "clf"}, training_dataset=train, training_labels=labels,
        validation_dataset=[first, second], validation_labels=[first_labels],
    )
    summary = model.metadata_json()
    assert list(summary) == ["id", "object_id", "model", "variable_names", "training_dataset", "validation_datasets"]
    assert summary["model"] == "Estimator(depth=3)" and summary["variable_names"] == ["clf", "model"]
    assert summary["training_dataset"] == {"features": str(train.state_id), "labels": str(labels.state_id)}
    assert summary["validation_datasets"] == [{"features": str(first.state_id), "labels": str(first_labels.state_id)}]

    unfitted = ModelState(line_no=1, value=Estimator(), training_dataset=data(0)).metadata_json()
    assert unfitted["training_dataset"] == {"features": None, "labels": None}
    assert unfitted["validation_datasets"] == []
