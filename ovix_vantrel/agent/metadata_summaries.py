"""Test-result and dataset summaries as the agents write them into their instructions.

The texts are built from plain mappings (a test-result summary, a dataset's metadata), so
each agent binds the variant it needs to its own run context.
"""

from __future__ import annotations

import json
import math
import numbers
from collections import Counter
from collections.abc import Iterable, Mapping
from typing import Any, Optional

import numpy as np

from ovix_vantrel.agent.prompt_budget import (
    EVIDENCE_TOKENS,
    NAME_TOKENS,
    NAMES_TOKENS,
    PURPOSE_TOKENS,
    VALUE_TOKENS,
    clipped,
    estimated_tokens,
)

SAMPLE_CATEGORIES = 5
# How many of a flagged feature's values the model is shown; the count says how many there are.
SAMPLE_VALUES = 10
# How many flagged features the story gives values of; the rest are counted.
SAMPLE_FEATURES = 12
# How many more flagged columns of a wide frame are named, beyond those described.
FLAGGED_NAMES = 40
# How many names of a list that grows with the data (features, measures) a prompt gives; the rest are counted.
NAMED_ITEMS = SAMPLE_FEATURES + FLAGGED_NAMES
NO_SPECIFIC_FEATURES = "No specific features were flagged by the test."
NO_MEASURES = "The test did not report any associated measures."
NO_STATES = "No datasets or models were recorded."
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


def share_of(limit: int, shares: int, least: int = 2) -> int:
    """One of `shares` parts of a prompt's `limit`, never below `least`: the prompt of many root causes
    says less of each rather than growing with their number."""
    return max(least, limit // max(shares, 1))


def named_up_to(items: Iterable[Any], limit: int = NAMED_ITEMS, noun: str = "", tokens: int = NAMES_TOKENS) -> str:
    """The items' texts, as many as `limit` names in all (a group's names count each) and as fit `tokens`,
    and how many more there are: a list that grows with the data, such as every column a root cause walks,
    stays within a prompt however many and however long its names. A set is named in sorted order, the
    same on every run."""
    ordered = sorted(items, key=text_form) if isinstance(items, (set, frozenset)) else list(items)
    shown: list[str] = []
    left, spent = limit, 0
    for item in ordered:
        if left <= 0:
            break
        if _is_sequence(item):
            group = list(item)
            named: list[str] = []
            for element in group[:left]:
                text = quoted_form(element)
                cost = estimated_tokens(text) + 1
                if (named or shown) and spent + cost > tokens:
                    break
                named.append(clipped(text, tokens))
                spent += cost
            if not named:
                break
            more = f" and {len(group) - len(named)} more" if len(group) > len(named) else ""
            shown.append("[" + ", ".join(named) + more + "]")
            left -= len(named)
            continue
        text = text_form(item)
        cost = estimated_tokens(text) + 1
        if shown and spent + cost > tokens:
            break
        shown.append(clipped(text, tokens))
        left -= 1
        spent += cost
    rest = len(ordered) - len(shown)
    if not rest:
        return ", ".join(shown)
    return ", ".join(shown) + f" and {rest} more" + (f" {noun}" + ("s" if rest != 1 else "") if noun else "")


def _decisive_first(names: Any, results: Mapping) -> Any:
    """The feature names with those the test's evidence ranks first (see `passed_by`) leading, the rest in
    their sorted order: the features that decide the test are named, not lost among the others."""
    ranked = [text_form(name) for key in ("measured_by_feature", "values_by_feature")
              if isinstance(results.get(key), Mapping) for name in results[key]]
    if not ranked:
        return names
    rest = sorted(names, key=text_form) if isinstance(names, (set, frozenset)) else list(names)
    place = {name: index for index, name in enumerate(dict.fromkeys(ranked))}
    return sorted(rest, key=lambda name: place.get(text_form(name), len(place)))


def _features_lines(test_result: Mapping, features: list, with_terminal_features: bool, named: int) -> list[str]:
    terminal_features = test_result.get("terminal_features_set") if with_terminal_features else None
    results = _results_mapping(test_result)
    if is_given(terminal_features):
        terminal_features = _decisive_first(terminal_features, results)
        lines = ["The issues that have their root cause in the datasets for this test are associated with the "
                 "following features: " + named_up_to(terminal_features, named, "feature") + "."]
        if is_given(test_result.get("features_grouped")):
            lines.append(GROUPED_FEATURES)
        return lines
    if features:
        return ["The issue is associated with the following features: "
                + named_up_to(_decisive_first(features, results), named, "feature") + "."]
    return [NO_SPECIFIC_FEATURES]


def _feature_names(features: Any) -> set[str]:
    """The names of `features`, those of a group of features each."""
    if not is_given(features) or not isinstance(features, (list, tuple, set, frozenset)):
        return set()
    return {text_form(name) for feature in features
            for name in (feature if isinstance(feature, (list, tuple)) else (feature,))}


def _named_first(evidence: Any, names: set[str]) -> Any:
    """The evidence by feature with the features of `names` first, each part in its own (most decisive
    first) order; anything else as it is."""
    if not names or not isinstance(evidence, Mapping):
        return evidence
    first = {feature: found for feature, found in evidence.items() if text_form(feature) in names}
    return {**first, **{feature: found for feature, found in evidence.items() if feature not in first}}


def failed_test_story(test_result: Mapping, dataset_id: Any, with_terminal_features: bool = True,
                      described: int = SAMPLE_FEATURES, named: int = NAMED_ITEMS) -> str:
    """The lines that tell the model which test ran on a dataset and what it found: the evidence of as many
    as `described` flagged features, and the names of as many as `named` features, the rest counted."""
    results = _results_mapping(test_result)
    features = clean_list(_given_entry(results, "features"))
    measures = clean_list(_given_entry(results, "measure"))
    lines = [
        f"The test **{clipped(text_form(test_result.get('test_name', 'Unknown test')), NAME_TOKENS)}** was executed.",
        f"It is designed to: {clipped(text_form(test_result.get('description', '')), PURPOSE_TOKENS)}",
    ]
    tested = _given_entry(test_result, "tested_dataset_object_id")
    role = _given_entry(test_result, "tested_as")
    if role is not None and tested is not None:
        lines.append(f"The test was run on the dataset with ID **{text_form(tested)}**; the dataset with ID "
                     f"**{text_form(dataset_id)}** is its {text_form(role)}, on the other side of what it tested.")
    else:
        lines.append(f"The test was run on the dataset with ID **{text_form(dataset_id)}**.")
    comparison = _given_entry(test_result, "comparison_dataset_object_id")
    if comparison is not None:
        lines.append(f"It also compared this dataset to another dataset with ID **{text_form(comparison)}**.")
    model = _given_entry(test_result, "model_object_id")
    if model is not None:
        lines.append(f"The test involved a model identified as **{text_form(model)}**.")
    lines += ["", "### What the test discovered"]
    thresholds = _given_entry(results, "thresholds")
    if thresholds is not None:
        lines.append(f"- The expected acceptable range for this test is {clipped(text_form(thresholds), NAME_TOKENS)} "
                     "(interpreted according to test type).")
    # The root cause's own features lead its evidence: a story cut to its share still gives their values.
    named_here = _feature_names(test_result.get("terminal_features_set")) if with_terminal_features else set()
    values_by_feature = _named_first(_given_entry(results, "values_by_feature"), named_here)
    measured = _named_first(_given_entry(results, "measured_by_feature"), named_here)
    value = _given_entry(results, "value")
    if isinstance(measured, Mapping):
        lines += _measured_lines(measured, described)
    if isinstance(values_by_feature, Mapping):
        shown = _lines_within([f"- The measured values of **{text_form(feature)}** outside the range of the "
                               f"thresholds: {_sampled(values)}." for feature, values in
                               list(values_by_feature.items())[:described]], EVIDENCE_TOKENS)
        lines += shown
        if len(values_by_feature) > len(shown):
            lines.append(f"- Values of {len(values_by_feature) - len(shown)} more features were outside the range "
                         "of the thresholds too.")
    elif value is not None and not isinstance(measured, Mapping):
        lines.append(f"- The measured value is {text_form(value)} and is outside the range of the thresholds.")
    lines += _features_lines(test_result, features, with_terminal_features, named)
    if measures:
        lines.append("The test reported these measure values: " + named_up_to(measures, named) + ".")
    elif isinstance(measured, Mapping):
        # The summary names one measure as text at most; the issues name every one that fired.
        lines.append("The test reported these measures: "
                     + named_up_to(dict.fromkeys(text_form(name) for found in measured.values()
                                                 for name, _, _ in found), named)
                     + ".")
    else:
        lines.append(NO_MEASURES)
    # After the test's own findings, which a prompt cut to its room keeps first.
    remeasured = _named_first(_given_entry(results, "remeasured_by_feature"), named_here)
    if isinstance(remeasured, Mapping):
        lines += _measured_lines(remeasured, described, REMEASURED)
    return "\n".join(lines)


def side_story(test_result: Mapping, dataset_id: Any) -> str:
    """The lines for a dataset on the other side of a test whose findings another story of the same prompt
    tells: which test and which part it played, so the findings are told once, in full."""
    return "\n".join([
        f"The test **{clipped(text_form(test_result.get('test_name', 'Unknown test')), NAME_TOKENS)}** was executed.",
        f"The test was run on the dataset with ID **{text_form(test_result.get('tested_dataset_object_id'))}**; the "
        f"dataset with ID **{text_form(dataset_id)}** is its {text_form(test_result.get('tested_as'))}, on the other "
        "side of what it tested. What the test discovered is given with the test metadata of the dataset with ID "
        f"**{text_form(test_result.get('tested_dataset_object_id'))}**.",
    ])


def flagged_features(test_results: Iterable[Mapping]) -> set[str]:
    """The features the tests flagged, by name: those the root cause is in, those the results name, and
    those whose values or measures they report."""
    flagged: set[str] = set()

    def add(names: Any) -> None:
        for name in names if isinstance(names, (list, tuple, set, frozenset)) else ():
            if isinstance(name, (list, tuple)):
                add(name)
            elif name is not None:
                flagged.add(text_form(name))

    for test_result in test_results:
        results = _results_mapping(test_result)
        add(test_result.get("terminal_features_set"))
        add(results.get("features"))
        for key in ("values_by_feature", "measured_by_feature"):
            if isinstance(results.get(key), Mapping):
                add(list(results[key]))
    return flagged


REMEASURED = ("- Re-measured by the root-cause analysis on the dataset of the root cause, not the test's own "
              "result: **{feature}**")


def _measured_lines(measured: Mapping, described: int,
                    lead: str = "- The test measured **{feature}** outside the thresholds") -> list[str]:
    """One line per flagged feature: each measure that fired, its value and the interval it left."""
    lines = _lines_within([lead.format(feature=text_form(feature)) + ": "
                           + "; ".join(f"{text_form(name)} = {text_form(value)}, acceptable range {text_form(interval)}"
                                       for name, value, interval in found) + "."
                           for feature, found in list(measured.items())[:described]], EVIDENCE_TOKENS)
    if len(measured) > len(lines):
        lines.append(f"- {len(measured) - len(lines)} more features were measured outside the thresholds too.")
    return lines


def _lines_within(lines: list[str], tokens: int) -> list[str]:
    """The first of `lines` that fit `tokens` together, and always the first."""
    kept: list[str] = []
    spent = 0
    for line in lines:
        spent += estimated_tokens(line) + 1
        if kept and spent > tokens:
            break
        kept.append(line)
    return kept


def _sampled(values: Any) -> str:
    """The values, or as many as are shown with their count; a value that repeats is written once with
    how often it came (a one-hot column's outliers are all True)."""
    if not _is_sequence(values):
        return _value_text(values)
    values = list(values)
    try:
        counts = Counter(values)
    except TypeError:  # unhashable values are written as they came
        counts = None
    if counts is not None and len(counts) < len(values):
        shown = ", ".join(f"{_value_text(value)} ({count}×)" if count > 1 else _value_text(value)
                          for value, count in counts.most_common(SAMPLE_VALUES))
        more = len(counts) - SAMPLE_VALUES
        return f"[{shown}]" + (f" and {more} other values" if more > 0 else "") + f" ({len(values)} in all)"
    listed = "[" + ", ".join(_value_text(value) for value in values[:SAMPLE_VALUES]) + "]"
    if len(values) <= SAMPLE_VALUES:
        return listed
    return f"{listed} and {len(values) - SAMPLE_VALUES} more ({len(values)} in all)"


def _value_text(value: Any) -> str:
    # A flagged value may be a whole document of text: its head tells the model what it is.
    return clipped(quoted_form(value), VALUE_TOKENS)


def passed_by(value: Any, interval: Any) -> float:
    """How far `value` lies beyond the bound it passes of `interval` (lower, upper), as the log of their ratio
    where both are positive (a PSI of 8 against 1, a p-value of 1e-12 against 0.05), else as the difference
    relative to the bound's size; 0 within it or where nothing can be compared. Measures of different scales
    are so ranked by how clearly each fails."""
    if not isinstance(value, numbers.Real) or _is_missing(value) or not _is_sequence(interval) or len(interval) != 2:
        return 0.0
    value = float(value)
    furthest = 0.0
    for bound, side in ((interval[1], 1.0), (interval[0], -1.0)):
        if not isinstance(bound, numbers.Real) or _is_missing(bound) or not math.isfinite(bound):
            continue
        bound = float(bound)
        if side * (value - bound) <= 0:
            continue
        if value > 0 and bound > 0:
            furthest = max(furthest, side * math.log(value / bound))
        else:
            furthest = max(furthest, side * (value - bound) / (abs(bound) or 1.0))
    return furthest


def _by_decisiveness(found: dict, passed: dict) -> dict:
    """`found` with the features that pass their bounds furthest first, the table's order among equals."""
    order = sorted(range(len(found)), key=lambda index: -passed.get(list(found)[index], 0.0))
    keys = list(found)
    return {keys[index]: found[keys[index]] for index in order}


def flagged_values(issues: Any) -> dict[str, list]:
    """Every flagged feature's measured values, from a test's issue table (one row per feature and its
    values): the model needs the evidence of each feature, not only that of the first row."""
    columns = getattr(issues, "columns", ())
    if "feature" not in columns or "value" not in columns:
        return {}
    found: dict[str, list] = {}
    passed: dict[str, float] = {}
    thresholds = issues["threshold"] if "threshold" in columns else [None] * len(issues)
    for feature, value, interval in zip(issues["feature"], issues["value"], thresholds):
        # Issues that carry a measure or a metric instead leave the value empty: nothing to show.
        if isinstance(feature, (str, numbers.Number)) and not _is_missing(value):
            values = list(value) if _is_sequence(value) else [value]
            found.setdefault(str(feature), []).extend(values)
            passed[str(feature)] = max([passed.get(str(feature), 0.0)] + [passed_by(one, interval) for one in values])
    return _by_decisiveness(found, passed)


WHOLE_DATASET = "the whole dataset"


def measured_values(issues: Any) -> dict[str, list[tuple[str, Any, Any]]]:
    """Every flagged feature's measures from a test's issue table, as (name, value, interval): a drift or
    distribution issue carries its measure and value, an accuracy or bias issue its metric and value.
    An issue of no feature (a model's accuracy) is listed under its segment."""
    columns = getattr(issues, "columns", ())
    if "feature" not in columns or "threshold" not in columns:
        return {}
    found: dict[str, list[tuple[str, Any, Any]]] = {}
    passed: dict[str, float] = {}
    for _, issue in issues.iterrows():
        named = _measure_of(issue, "measure", "measure_value") or _measure_of(issue, "metric", "metric_value")
        if named is None:
            continue
        feature, segment = issue.get("feature"), issue.get("segment")
        if isinstance(feature, (str, numbers.Number)) and not _is_missing(feature):
            where = str(feature)
        elif isinstance(segment, str) and segment and segment != "all":
            where = f"the segment {segment}"
        else:
            where = WHOLE_DATASET
        interval = issue["threshold"]
        interval = list(interval) if isinstance(interval, (tuple, list)) else interval
        found.setdefault(where, []).append((named[0], named[1], interval))
        passed[where] = max(passed.get(where, 0.0), passed_by(named[1], interval))
    return _by_decisiveness(found, passed)


def _measure_of(issue: Any, name_column: str, value_column: str) -> Optional[tuple[str, Any]]:
    name, value = issue.get(name_column), issue.get(value_column)
    if name is None or _is_missing(value) or not isinstance(value, numbers.Real):
        return None
    name = name if isinstance(name, str) else getattr(name, "__name__", str(name))
    return name, float(value) if isinstance(value, float) else value


def _is_missing(value: Any) -> bool:
    if value is None:
        return True
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_)) and math.isnan(value)


# --------------------------------------------------------------------------- datasets

def _three_decimals(value: Any) -> str:
    return f"{float(value):.3f}"


def _present(mapping: Mapping, key: str) -> bool:
    return mapping.get(key) is not None


def _category_samples(category_counts: Mapping, limit: int) -> str:
    return ", ".join(f"{text_form(category)}: {text_form(count)}"
                     for category, count in list(category_counts.items())[:limit])


def _is_numeric_dtype(dtype: Any) -> bool:
    text = str(dtype).lower()
    return text.startswith(("int", "uint", "float")) or text in ("number", "double", "long", "decimal")


def numeric_statistics(info: Mapping) -> Optional[dict[str, float]]:
    """The range and centre of a numeric column: as the scan measured them, or, for a numeric column the
    scan counted as categories (few distinct values), from its counts, which hold every value."""
    if _present(info, "min") and _present(info, "max"):
        return {key: info[key] for key in ("min", "max", "mean", "std") if _present(info, key)}
    counts = info.get("category_counts")
    if not isinstance(counts, Mapping) or not counts or not _is_numeric_dtype(info.get("dtype")):
        return None
    try:
        pairs = [(float(value), int(count)) for value, count in counts.items()]
    except (TypeError, ValueError):
        return None
    total = sum(count for _, count in pairs)
    if total <= 0 or not all(math.isfinite(value) for value, _ in pairs):
        return None
    mean = sum(value * count for value, count in pairs) / total
    std = math.sqrt(sum(count * (value - mean) ** 2 for value, count in pairs) / (total - 1)) if total > 1 else 0.0
    return {"min": _number(min(value for value, _ in pairs)), "max": _number(max(value for value, _ in pairs)),
            "mean": mean, "std": std}


def _number(value: float) -> float | int:
    return int(value) if value.is_integer() else value


def _column_heading(name: Any, info: Mapping) -> str:
    return f"- **{text_form(name)}** (dtype: `{text_form(info.get('dtype', 'unknown'))}`):"


def _column_lines(name: Any, info: Mapping) -> list[str]:
    lines = [_column_heading(name, info)]
    if info.get("is_id_feature", False):
        lines.append("  - This column is marked as an identifier feature, meaning values uniquely identify rows.")
    nulls = info.get("number_of_nulls", 0)
    lines.append("  - Contains no missing values." if nulls == 0 else f"  - Contains {text_form(nulls)} missing values.")
    lines.append(f"  - Has {text_form(info.get('number_of_unique'))} unique values.")
    statistics = numeric_statistics(info)
    if statistics is not None:
        info = {**info, **statistics}
    if _present(info, "min") or _present(info, "max"):
        lines.append(f"  - Numeric values range from {text_form(info.get('min'))} to {text_form(info.get('max'))}.")
        if _present(info, "mean") and _present(info, "std"):
            lines.append(f"  - Mean: {_three_decimals(info['mean'])}, "
                         f"Standard deviation: {_three_decimals(info['std'])}.")
    category_counts = info.get("category_counts")
    if statistics is None and isinstance(category_counts, Mapping) and category_counts:
        lines.append(f"  - Categorical column with {len(category_counts)} categories.")
        lines.append("  - Sample categories: " + _category_samples(category_counts, SAMPLE_CATEGORIES))
    lines.append("")
    return lines


def dataset_summary(metadata: Mapping, flagged: Iterable[str] = ()) -> str:
    """The plain summary of one dataset: its size, origin and a column-by-column list, or beyond the
    column budget its kinds of column with the `flagged` ones named."""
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
    columns = metadata.get("columns", {})
    if len(columns) > StatesSummary.COLUMN_BUDGET:
        lines += ["", f"### Columns by kind ({len(columns)} columns)", *grouped_column_lines(columns, flagged)]
    else:
        lines += ["", "### Column-by-column summary"]
        for name, info in columns.items():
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
    statistics = numeric_statistics(info)
    if statistics is not None:
        info = {**info, **statistics}
    if _present(info, "min") and _present(info, "max"):
        line = f"  - Range: [{text_form(info['min'])} to {text_form(info['max'])}]"
        if _present(info, "mean") and _present(info, "std"):
            line += f" | Mean: {_three_decimals(info['mean'])} | Std: {_three_decimals(info['std'])}"
        lines.append(line)
    category_counts = info.get("category_counts")
    if statistics is None and isinstance(category_counts, Mapping) and category_counts:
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
    if len(columns) > StatesSummary.COLUMN_BUDGET:
        lines.append(f"\n### Columns by kind ({len(columns)} columns)")
        lines += grouped_column_lines(columns)
    elif columns:
        lines.append("\n### Column-by-column summary")
        for name, info in columns.items():
            lines += _compact_column_lines(name, info, category_limit)
    return "\n".join(lines)


# --------------------------------------------------------------------------- several states

def _short_number(value: Any) -> str:
    if isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_)) and math.isfinite(value):
        return text_form(_number(float(value))) if float(value).is_integer() else f"{float(value):.4g}"
    return text_form(value)


def _names(metadata: Mapping) -> str:
    names = [text_form(name) for name in metadata.get("variable_names") or []]
    return ", ".join(f"`{name}`" for name in names) if names else "(unnamed)"


def _column_line(name: Any, info: Mapping) -> str:
    parts = []
    nulls = info.get("number_of_nulls")
    if is_given(nulls):
        parts.append(f"{text_form(nulls)} missing")
    if info.get("is_id_feature", False):
        parts.append(f"identifier, {text_form(info.get('number_of_unique'))} distinct")
    statistics = numeric_statistics(info)
    counts = info.get("category_counts")
    if statistics is not None:
        line = f"{_short_number(statistics['min'])} to {_short_number(statistics['max'])}"
        if _present(statistics, "mean"):
            line += f", mean {_short_number(statistics['mean'])}"
        parts.append(line)
    elif isinstance(counts, Mapping) and str(info.get("dtype")) == "bool" and set(counts) <= {"True", "False"}:
        parts.append(", ".join(f"{value} {text_form(count)}" for value, count in counts.items()))
    elif isinstance(counts, Mapping) and counts:
        shown = ", ".join(f"{text_form(category)} {text_form(count)}"
                          for category, count in list(counts.items())[:SAMPLE_CATEGORIES])
        more = len(counts) - SAMPLE_CATEGORIES
        parts.append(f"{len(counts)} categories: {shown}" + (f", … {more} more" if more > 0 else ""))
    elif _present(info, "number_of_unique") and not info.get("is_id_feature", False):
        parts.append(f"{text_form(info['number_of_unique'])} distinct")
    return f"  - `{text_form(name)}` {text_form(info.get('dtype', 'unknown'))}: " + ("; ".join(parts) or "no values")


def _name_list(names: list[str], shown: int = 8) -> str:
    quoted = [f"`{name}`" for name in names]
    if len(quoted) <= shown:
        return ", ".join(quoted)
    return ", ".join(quoted[:shown]) + f" and {len(quoted) - shown} more"


def _name_span(names: list[str]) -> str:
    """The names of a group: all of a few, or the first two and the last."""
    if len(names) <= 4:
        return ", ".join(f"`{name}`" for name in names)
    return f"`{names[0]}`, `{names[1]}`, … `{names[-1]}`"


def _span(values: list[float]) -> str:
    low, high = _short_number(min(values)), _short_number(max(values))
    return low if low == high else f"{low} to {high}"


def _group_line(dtype: str, members: list[tuple[str, Mapping]]) -> str:
    """One line for the columns of one kind: how many, which, and the span of their values."""
    names = [name for name, _ in members]
    parts = []
    statistics = [numeric_statistics(info) for _, info in members]
    numeric = [found for found in statistics if found is not None]
    if numeric:
        parts.append(f"values {_span([found['min'] for found in numeric] + [found['max'] for found in numeric])}")
        means = [found["mean"] for found in numeric if _present(found, "mean")]
        if means:
            parts.append(f"means {_span(means)}")
    categories = [len(info["category_counts"]) for (_, info), found in zip(members, statistics)
                  if found is None and isinstance(info.get("category_counts"), Mapping) and info["category_counts"]]
    if categories:
        parts.append(f"{_span(categories)} categories each")
    missing = [info.get("number_of_nulls") for _, info in members if is_given(info.get("number_of_nulls"))]
    if missing:
        parts.append(f"{len(missing)} with missing values ({text_form(sum(missing))} in all)")
    identifiers = sum(1 for _, info in members if info.get("is_id_feature", False))
    if identifiers:
        parts.append(f"{identifiers} identifiers")
    kind = f"{len(names)} {dtype} column" + ("s" if len(names) != 1 else "")
    return f"  - {kind} ({_name_span(names)}): " + ("; ".join(parts) or "no values")


def grouped_column_lines(columns: Mapping, flagged: Iterable[str] = (), described: int = SAMPLE_FEATURES,
                         named: int = FLAGGED_NAMES) -> list[str]:
    """Columns beyond the budget of a prompt: one line per kind with its count, and the flagged ones named
    with their own line."""
    groups: dict[str, list[tuple[str, Mapping]]] = {}
    for name, info in columns.items():
        groups.setdefault(text_form(info.get("dtype", "unknown")), []).append((text_form(name), info))
    lines = [_group_line(dtype, members) for dtype, members in groups.items()]
    flagged = set(flagged)
    flagged_columns = [(name, info) for name, info in columns.items() if text_form(name) in flagged]
    if flagged_columns:
        lines.append("  Flagged by the test:")
        lines += ["  " + _column_line(name, info) for name, info in flagged_columns[:described]]
        more = [text_form(name) for name, _ in flagged_columns[described:]]
        if more:
            lines.append(f"    - and {len(more)} more: {_name_list(more, named)}")
    return lines


def _kind_of_state(metadata: Mapping) -> str:
    if isinstance(metadata.get("columns"), Mapping):
        return "dataset"
    return "model" if "model" in metadata else "other state"


def _not_described(metadatas: list[Mapping]) -> str:
    """The states a summary has no room for: by name, and how many of each kind."""
    kinds = Counter(_kind_of_state(metadata) for metadata in metadatas)
    counts = ", ".join(f"{count} {kind}" + ("s" if count != 1 else "") for kind, count in kinds.items())
    names = named_up_to([_names(metadata) for metadata in metadatas], FLAGGED_NAMES)
    return f"{len(metadatas)} more states ({counts}), not described here: {names}."


class _Described:
    """A frame described before: how to refer to it, and the line of each of its columns."""

    def __init__(self, label: str, lines: dict[str, str]) -> None:
        self.label = label
        self.lines = lines


class StatesSummary:
    """The states of a scan as the agents tell a model of them, one line a column. A frame that shares most
    of its columns with one described before refers to it and lists only what differs: the columns added,
    dropped, or whose values changed (at most `DIFFERING_COLUMNS` of these), each with its count, so that the
    prompt grows with the script rather than with the number of frames it records, and a change of values
    still shows. A frame of more than `COLUMN_BUDGET` columns is described by its kinds of column, with
    their counts, and the flagged columns named."""

    DIFFERING_COLUMNS = 12
    COLUMN_BUDGET = 24
    STATES_IN_FULL = 24
    SUMMARY_LINES = 96

    def __init__(self, flagged: Iterable[str] = (), shares: int = 1) -> None:
        """`shares`: how many frames one prompt describes; each gets that share of the columns a summary
        describes or names."""
        self._described: list[_Described] = []
        self._names_by_id: dict[str, str] = {}
        self._flagged = {text_form(name) for name in flagged}
        self._differing = share_of(self.DIFFERING_COLUMNS, shares)
        self._flagged_described = share_of(SAMPLE_FEATURES, shares)
        self._flagged_named = share_of(FLAGGED_NAMES, shares, least=8)

    def remember(self, metadatas: Iterable[Mapping]) -> None:
        """Names the states a model's training and validation data refer to by id."""
        for metadata in metadatas:
            if isinstance(metadata, Mapping) and metadata.get("id") is not None:
                self._names_by_id[str(metadata["id"])] = _names(metadata)

    def of(self, metadata: Mapping) -> str:
        if isinstance(metadata.get("columns"), Mapping):
            return self._dataset(metadata)
        if "model" in metadata:
            return self._model(metadata)
        return json.dumps(metadata, default=str, separators=(",", ":"))

    def of_all(self, metadatas: Iterable[Mapping]) -> str:
        """Every state, each described as `of` does, until `STATES_IN_FULL` states or `SUMMARY_LINES` lines are
        written; the states after those are named, and beyond `FLAGGED_NAMES` names counted by kind, so that
        a script of many steps still fits a prompt."""
        metadatas = list(metadatas)
        self.remember(metadatas)
        texts: list[str] = []
        lines = 0
        for position, metadata in enumerate(metadatas):
            if len(texts) >= self.STATES_IN_FULL or lines >= self.SUMMARY_LINES:
                texts.append(_not_described(metadatas[position:]))
                break
            text = self.of(metadata)
            texts.append(text)
            lines += text.count("\n") + 1
        return "\n".join(texts) or NO_STATES

    def _closest(self, lines: Mapping[str, str]) -> Optional[_Described]:
        """The frame described before that this one differs from least (columns added, dropped or changed),
        among those that share at least half of its columns."""
        best, fewest = None, None
        for described in self._described:
            shared = [name for name in lines if name in described.lines]
            if not lines or len(shared) * 2 < len(lines):
                continue
            differences = (len(lines) - len(shared) + len(described.lines) - len(shared)
                           + sum(1 for name in shared if lines[name] != described.lines[name]))
            if fewest is None or differences < fewest:
                best, fewest = described, differences
        return best

    def _column_lines(self, columns: Mapping) -> list[str]:
        if len(columns) <= self.COLUMN_BUDGET:
            return [_column_line(name, info) for name, info in columns.items()]
        return grouped_column_lines(columns, self._flagged, self._flagged_described, self._flagged_named)

    def _dataset(self, metadata: Mapping) -> str:
        table = metadata.get("table") or {}
        head = (f"Dataset {_names(metadata)} (object ID {text_form(metadata.get('object_id'))}, "
                f"{text_form(table.get('number_of_rows'))} rows, {text_form(table.get('number_of_columns'))} columns")
        parent = metadata.get("parent_function")
        if isinstance(parent, Mapping) and parent.get("function_name"):
            head += f", made by `{text_form(parent['function_name'])}`"
        columns = metadata["columns"]
        lines = {text_form(name): _column_line(name, info) for name, info in columns.items()}
        base = self._closest(lines)
        self._described.append(_Described(f"{_names(metadata)} (object ID {text_form(metadata.get('object_id'))})",
                                           lines))
        if base is None:
            return "\n".join([head + "):", *self._column_lines(columns)])
        return self._difference(head, base, columns, lines)

    def _difference(self, head: str, base: _Described, columns: Mapping, lines: Mapping[str, str]) -> str:
        added = {name: info for name, info in columns.items() if text_form(name) not in base.lines}
        dropped = [name for name in base.lines if name not in lines]
        changed = [name for name, line in lines.items() if name in base.lines and line != base.lines[name]]
        if not (added or dropped or changed):
            return head + f"): the same columns and values as {base.label} above."
        if not (added or dropped):
            text = [head + f"): the same columns as {base.label} above; these differ:"]
        else:
            text = [head + f"): the columns of {base.label} above"
                    + (f", without {len(dropped)}: {_name_list(dropped)}" if dropped else "")
                    + (f", with {len(added)} more" if added else "")
                    + (f"; {len(changed)} of its columns differ" + ("s" if len(changed) == 1 else "") if changed
                       else "; no other column differs")
                    + (":" if added or changed else ".")]
            if added:
                text.append("  Added:")
                text += ["  " + line for line in self._column_lines(added)]
        # The flagged columns first: they are what a fix must see.
        changed.sort(key=lambda name: name not in self._flagged)
        shown = changed[:self._differing]
        text += [lines[name] for name in shown]
        if len(changed) > len(shown):
            text.append(f"  - … and {len(changed) - len(shown)} more columns")
        return "\n".join(text)

    def _data_names(self, ids: Any) -> str:
        if not isinstance(ids, Mapping):
            return "data not recorded"
        features = self._names_by_id.get(str(ids.get("features")), "data not shown")
        labels = self._names_by_id.get(str(ids.get("labels")), "labels not shown")
        return f"{features} with labels {labels}"

    def _model(self, metadata: Mapping) -> str:
        line = (f"Model {_names(metadata)} (object ID {text_form(metadata.get('object_id'))}): "
                f"{text_form(metadata.get('model'))}")
        if metadata.get("training_dataset"):
            line += f", trained on {self._data_names(metadata['training_dataset'])}"
        validations = [self._data_names(ids) for ids in metadata.get("validation_datasets") or []]
        if validations:
            line += ", validated on " + "; ".join(validations)
        return line + "."


def states_summary(metadatas: Iterable[Mapping]) -> str:
    """The summary of several states of one scan, each frame's columns described once."""
    return StatesSummary().of_all(metadatas)
