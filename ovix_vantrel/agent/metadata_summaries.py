"""Test-result and dataset summaries as the agents write them into their instructions.

The texts are built from plain mappings (a test-result summary, a dataset's metadata), so
each agent binds the variant it needs to its own run context.
"""

from __future__ import annotations

import numbers
from collections.abc import Mapping
from typing import Any

import numpy as np

SAMPLE_CATEGORIES = 5
NO_SPECIFIC_FEATURES = "No specific features were flagged by the test."
NO_MEASURES = "The test did not report any associated measures."
GROUPED_FEATURES = (" These features are grouped together and any fix should address them as a whole "
                    "not individually")


# --------------------------------------------------------------------------- text forms

def _is_sequence(value: Any) -> bool:
    return isinstance(value, (list, tuple, np.ndarray))


def text_form(value: Any) -> str:
    """How a value reads in a summary line: floats in their shortest round-tripping form
    (3.0, 1e-05, 1e+16), sequences as a bracketed list of quoted elements."""
    if isinstance(value, str):
        return value
    if value is None:
        return "None"
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value))
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        return repr(float(value))
    if _is_sequence(value):
        return "[" + ", ".join(quoted_form(element) for element in value) + "]"
    return str(value)


def quoted_form(value: Any) -> str:
    return f"'{value}'" if isinstance(value, str) else text_form(value)


def is_given(value: Any) -> bool:
    """Present and not null, false, zero or empty."""
    if value is None:
        return False
    if isinstance(value, (str, Mapping, list, tuple, set, frozenset)):
        return len(value) > 0
    if isinstance(value, np.ndarray):
        return value.size > 0
    try:
        return bool(value)
    except (TypeError, ValueError):
        return True


def clean_list(value: Any) -> list:
    if not isinstance(value, (list, tuple)):
        return []
    return [element for element in value if element is not None]


def _given_entry(mapping: Mapping, key: str) -> Any:
    value = mapping.get(key)
    return value if is_given(value) else None


# --------------------------------------------------------------------------- test results

def _results_mapping(test_result: Mapping) -> Mapping:
    # A result without an issue-summary table carries a text here; it has nothing to report.
    results = test_result.get("results_summary", {})
    return results if isinstance(results, Mapping) else {}


def _features_lines(test_result: Mapping, features: list, with_terminal_features: bool) -> list[str]:
    terminal_features = test_result.get("terminal_features_set") if with_terminal_features else None
    if is_given(terminal_features):
        lines = ["The issues that have their root cause in the datasets for this test are associated with the "
                 "following features: " + ", ".join(text_form(f) for f in terminal_features) + "."]
        if is_given(test_result.get("features_grouped")):
            lines.append(GROUPED_FEATURES)
        return lines
    if features:
        return ["The issue is associated with the following features: "
                + ", ".join(text_form(f) for f in features) + "."]
    return [NO_SPECIFIC_FEATURES]


def failed_test_story(test_result: Mapping, dataset_id: Any, with_terminal_features: bool = True) -> str:
    """The lines that tell the model which test ran on a dataset and what it found."""
    results = _results_mapping(test_result)
    features = clean_list(_given_entry(results, "features"))
    measures = clean_list(_given_entry(results, "measure"))
    lines = [
        f"The test **{text_form(test_result.get('test_name', 'Unknown test'))}** was executed.",
        f"It is designed to: {text_form(test_result.get('description', ''))}",
        f"The test was run on the dataset with ID **{text_form(dataset_id)}**.",
    ]
    comparison = _given_entry(test_result, "comparison_dataset_object_id")
    if comparison is not None:
        lines.append(f"It also compared this dataset to another dataset with ID **{text_form(comparison)}**.")
    model = _given_entry(test_result, "model_object_id")
    if model is not None:
        lines.append(f"The test involved a model identified as **{text_form(model)}**.")
    lines += ["", "### What the test discovered"]
    thresholds = _given_entry(results, "thresholds")
    if thresholds is not None:
        lines.append(f"- The expected acceptable range for this test is {text_form(thresholds)} "
                     "(interpreted according to test type).")
    value = _given_entry(results, "value")
    if value is not None:
        lines.append(f"- The measured value is {text_form(value)} and is outside the range of the thresholds.")
    lines += _features_lines(test_result, features, with_terminal_features)
    if measures:
        lines.append("The test reported these measure values: " + ", ".join(text_form(m) for m in measures) + ".")
    else:
        lines.append(NO_MEASURES)
    return "\n".join(lines)


# --------------------------------------------------------------------------- datasets

def _three_decimals(value: Any) -> str:
    return f"{float(value):.3f}"


def _present(mapping: Mapping, key: str) -> bool:
    return mapping.get(key) is not None


def _category_samples(category_counts: Mapping, limit: int) -> str:
    return ", ".join(f"{text_form(category)}: {text_form(count)}"
                     for category, count in list(category_counts.items())[:limit])


def _column_heading(name: Any, info: Mapping) -> str:
    return f"- **{text_form(name)}** (dtype: `{text_form(info.get('dtype', 'unknown'))}`):"


def _column_lines(name: Any, info: Mapping) -> list[str]:
    lines = [_column_heading(name, info)]
    if info.get("is_id_feature", False):
        lines.append("  - This column is marked as an identifier feature, meaning values uniquely identify rows.")
    nulls = info.get("number_of_nulls", 0)
    lines.append("  - Contains no missing values." if nulls == 0 else f"  - Contains {text_form(nulls)} missing values.")
    lines.append(f"  - Has {text_form(info.get('number_of_unique'))} unique values.")
    if _present(info, "min") or _present(info, "max"):
        lines.append(f"  - Numeric values range from {text_form(info.get('min'))} to {text_form(info.get('max'))}.")
        if _present(info, "mean") and _present(info, "std"):
            lines.append(f"  - Mean: {_three_decimals(info['mean'])}, "
                         f"Standard deviation: {_three_decimals(info['std'])}.")
    category_counts = info.get("category_counts")
    if isinstance(category_counts, Mapping) and category_counts:
        lines.append(f"  - Categorical column with {len(category_counts)} categories.")
        lines.append("  - Sample categories: " + _category_samples(category_counts, SAMPLE_CATEGORIES))
    lines.append("")
    return lines


def dataset_summary(metadata: Mapping) -> str:
    """The plain summary of one dataset: its size, origin and a column-by-column list."""
    table = metadata.get("table", {})
    lines = [
        f"The dataset with ID **{text_form(metadata.get('id'))}** (object ID "
        f"{text_form(metadata.get('object_id'))}) was used in this analysis.",
        f"It contains **{text_form(table.get('number_of_rows'))} rows** and "
        f"**{text_form(table.get('number_of_columns'))} columns**.",
    ]
    variable_names = metadata.get("variable_names", [])
    if variable_names:
        lines.append("It is associated with the following variable names: " + ", ".join(variable_names) + ".")
    parent = metadata.get("parent_function")
    if isinstance(parent, Mapping) and parent:
        lines.append(f"The dataset originates from the function **{text_form(parent.get('function_name'))}** "
                     f"(function ID {text_form(parent.get('function_id'))}).")
    lines += ["", "### Column-by-column summary"]
    for name, info in metadata.get("columns", {}).items():
        lines += _column_lines(name, info)
    lines.append("This summary provides an overview of the dataset's structure and value distributions.")
    return "\n".join(lines)


def _compact_column_lines(name: Any, info: Mapping, category_limit: int) -> list[str]:
    lines = [_column_heading(name, info)]
    if info.get("is_id_feature", False):
        lines.append("  - Identifier feature (unique per row).")
    if _present(info, "number_of_nulls"):
        lines.append(f"  - Missing values: {text_form(info['number_of_nulls'])}")
    if _present(info, "number_of_unique"):
        lines.append(f"  - Unique values: {text_form(info['number_of_unique'])}")
    if _present(info, "min") and _present(info, "max"):
        line = f"  - Range: [{text_form(info['min'])} to {text_form(info['max'])}]"
        if _present(info, "mean") and _present(info, "std"):
            line += f" | Mean: {_three_decimals(info['mean'])} | Std: {_three_decimals(info['std'])}"
        lines.append(line)
    category_counts = info.get("category_counts")
    if isinstance(category_counts, Mapping) and category_counts:
        lines.append(f"  - Categories ({len(category_counts)} total). Samples: "
                     + _category_samples(category_counts, category_limit))
    return lines


def compact_dataset_summary(metadata: Mapping, category_limit: int) -> str:
    """The shorter summary the reconciliation agent gives: only what is known is written."""
    lines = [f"The dataset with ID **{text_form(metadata.get('id', 'Unknown'))}** (object ID "
             f"{text_form(metadata.get('object_id', 'Unknown'))}) was used."]
    table = metadata.get("table", {})
    if _present(table, "number_of_rows") and _present(table, "number_of_columns"):
        lines.append(f"It contains **{text_form(table['number_of_rows'])} rows** and "
                     f"**{text_form(table['number_of_columns'])} columns**.")
    if metadata.get("variable_names"):
        lines.append("Associated variable names: " + ", ".join(metadata["variable_names"]) + ".")
    parent = metadata.get("parent_function", {})
    if parent and parent.get("function_name"):
        lines.append(f"Originates from function **{text_form(parent['function_name'])}** "
                     f"(ID: {text_form(parent.get('function_id', 'N/A'))}).")
    columns = metadata.get("columns", {})
    if columns:
        lines.append("\n### Column-by-column summary")
        for name, info in columns.items():
            lines += _compact_column_lines(name, info, category_limit)
    return "\n".join(lines)
