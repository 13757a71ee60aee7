"""What the model scans refuse rather than report as nothing: classification metrics of a regressor's
continuous predictions, predictions of another kind than the labels (class names beside numbers), bias values
that match no row, and a metric filter that selects no metric.
Each of these would make every value not computable (or meaningless) and the scan silent."""

from __future__ import annotations

import reprlib
from typing import Any, Callable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core._nearest_names import with_nearest
from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.metrics._family import equal_elements
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import refuse_text_for_names, select_by_name

# Values from the user's data are quoted short: a long text or number must not flood the message.
_QUOTE = reprlib.Repr()
_QUOTE.maxstring = _QUOTE.maxother = _QUOTE.maxlong = 40
_LISTED = 20


def _quoted(value: Any) -> str:
    return _QUOTE.repr(value)


def _listed(values: Sequence[Any]) -> str:
    shown = ", ".join(_quoted(value) for value in values[:_LISTED])
    return f"{shown}, ... ({len(values)} in all)" if len(values) > _LISTED else shown


def _regression_refusal(kind: str, why: str) -> ValueError:
    return ValueError(
        f"Unable to scan for {kind} issues on this snapshot as {why}: the {kind} metrics compare predicted "
        "classes with the labels, and continuous values never equal them."
    )


def _estimator(model: Any) -> Any:
    if model is None:
        return None
    fitted = getattr(model, "model_fitted", None)
    return fitted if fitted is not None else getattr(model, "model_architecture", None)


def is_regressor_estimator(estimator: Any) -> bool:
    from sklearn.base import is_regressor

    try:
        return bool(is_regressor(estimator))
    except Exception:  # noqa: BLE001 - an object scikit-learn cannot inspect declares no kind
        return getattr(estimator, "_estimator_type", None) == "regressor"


def refuse_without_validation_rows(dataset: Any, operation: str) -> None:
    """The model scans compute on the validation rows: a dataset without any would fail deep in the
    model's prediction, after the scan was recorded."""
    if dataset is not None and dataset.number_of_validation_samples == 0:
        raise ValueError(
            f"{operation} computes on the validation rows, and the dataset's validation part is empty: build the "
            "dataset with validation rows (a validation frame, or a validation share above 0)."
        )


def _infinite_counts(frame: Any) -> List[Tuple[Any, int]]:
    """(column, how many infinite values) of each float column of a pandas frame that holds any."""
    if not isinstance(frame, pd.DataFrame):
        return []
    counts = []
    for name in frame.columns:
        column = frame[name]
        if pd.api.types.is_float_dtype(column.dtype):
            infinite = int(np.isinf(column.to_numpy(dtype=np.float64, na_value=np.nan)).sum())
            if infinite:
                counts.append((name, infinite))
    return counts


def refuse_infinite_model_input(snapshot: Any, operation: str) -> None:
    """A scikit-learn model refuses infinite values in what it is given: the features of the validation
    rows it predicts (and of the training rows, when it is still to be fitted) are checked before the
    scan is recorded, naming each column and how many it holds, rather than failing inside the model."""
    model, dataset = getattr(snapshot, "model", None), getattr(snapshot, "dataset", None)
    estimator = _estimator(model)
    if estimator is None or dataset is None or dataset.data_backend != DataBackend.PANDAS:
        return
    # A step of the user's own (a FunctionTransformer) may replace the infinities before scikit-learn reads them.
    steps = [step for _, step in getattr(estimator, "steps", [])] or [estimator]
    if not type(estimator).__module__.startswith("sklearn.") or any(
            type(step).__name__ == "FunctionTransformer" or not type(step).__module__.startswith("sklearn.")
            for step in steps if step not in (None, "passthrough")):
        return
    parts = [("validation", dataset.features_validation)]
    if not getattr(model, "isfitted", True):
        parts.insert(0, ("training", dataset.features_training))
    for part, frame in parts:
        held = _infinite_counts(frame)
        if held:
            raise ValueError(
                f"{operation}: the {part} features hold infinite values, which the model "
                f"({type(estimator).__name__}, of scikit-learn) cannot be given: "
                f"{', '.join(f'{_quoted(name)} ({count})' for name, count in held)}; replace them (with NaN for an "
                "imputer to fill, or with a finite value) or leave those rows out."
            )


def refuse_regressor(snapshot: Any, kind: str) -> None:
    """Refuse a snapshot whose model is a regressor, or whose dataset's own predictions are continuous
    values, for a scan of classification metrics."""
    estimator = _estimator(snapshot.model)
    if estimator is not None and is_regressor_estimator(estimator):
        raise _regression_refusal(kind, f"its model ({type(estimator).__name__}) is a regressor")
    dataset = snapshot.dataset
    if (
        snapshot.model is None
        and dataset is not None
        and dataset.has_predictions
        and dataset.data_backend == DataBackend.PANDAS
    ):
        refuse_continuous_predictions(dataset.prediction_validation, dataset.target_validation, kind)


def refuse_continuous_predictions(predictions: Any, labels: Any, kind: str) -> None:
    """Refuse predictions that are continuous values: numbers with a fractional part that no label has."""
    values = np.asarray(predictions)
    if values.dtype.kind != "f":
        return
    finite = values[np.isfinite(values)]
    fractional = finite[finite != np.round(finite)]
    if fractional.size == 0:
        return
    label_values = pd.unique(pd.Series(np.asarray(labels, dtype=object).ravel()).dropna())
    unmatched = [value for value in fractional[:1000] if not equal_elements(np.asarray(label_values), value).any()]
    if unmatched:
        raise _regression_refusal(
            kind, f"its predictions are continuous values (such as {_quoted(float(unmatched[0]))}), not labels"
        )


def _value_family(values: Any) -> Optional[str]:
    """"text" where every value present is a text, "number" where every one is a number (true and
    false aside), else None (mixed values, or values held by no local array)."""
    if not isinstance(values, (np.ndarray, pd.Series, pd.Index, list)):
        return None
    array = np.asarray(values)
    if array.dtype.kind in "iuf":
        return "number"
    if array.dtype.kind in "US":
        return "text"
    if array.dtype.kind != "O":
        return None
    present = pd.unique(pd.Series(array.ravel()).dropna()).tolist()[:1000]
    if present and all(isinstance(value, str) for value in present):
        return "text"
    if present and all(isinstance(value, (int, float, np.number)) and not isinstance(value, (bool, np.bool_))
                       for value in present):
        return "number"
    return None


def refuse_predictions_of_another_kind(predictions: Any, labels: Any, kind: str) -> None:
    """Refuse predictions that are texts beside labels that are numbers (or numbers beside texts) where
    no prediction equals a label: every row would count as wrong, and the metrics would measure the
    pairing, not the model."""
    predicted_family, labels_family = _value_family(predictions), _value_family(labels)
    if predicted_family is None or labels_family is None or predicted_family == labels_family:
        return
    predicted, label_values = _distinct(predictions), _distinct(labels)
    if not predicted or not label_values or any(_matches(label_values, value) for value in predicted[:1000]):
        return
    raise ValueError(
        f"Unable to scan for {kind} issues on this snapshot as its predictions are {predicted_family}s (such as "
        f"{_quoted(predicted[0])}) and its labels {labels_family}s (such as {_quoted(label_values[0])}): no "
        f"prediction equals a label, so every row would count as wrong. Give it the labels the model predicts."
    )


def _distinct(values: Any) -> List[Any]:
    distinct = pd.unique(pd.Series(np.asarray(values, dtype=object).ravel()).dropna()).tolist()
    try:
        return sorted(distinct)
    except TypeError:
        return sorted(distinct, key=str)


def _distinct_in(dataset: Any, values: Any) -> List[Any]:
    """``_distinct`` of a column of the dataset: of a Spark dataset's one-column frame, only its distinct
    values come to the driver."""
    if dataset.data_backend == DataBackend.PANDAS:
        return _distinct(values)
    return _distinct([row[0] for row in values.dropDuplicates().collect()])


def _matches(distinct: List[Any], value: Any) -> bool:
    return bool(len(distinct)) and bool(equal_elements(np.asarray(distinct, dtype=object), value).any())


def refuse_unmatched_bias_values(dataset: Any, bias_params: Any) -> None:
    """Refuse a privileged or unprivileged value that matches no row of the protected attribute, and a
    positive outcome label that no row has, naming the values there are. (A group that only the
    validation part lacks is the data's, not a mistyped value.)"""
    if dataset is None or bias_params is None:
        return
    groups = _distinct_in(dataset, dataset.protected)
    for argument in ("privileged", "unprivileged"):
        value = getattr(bias_params, argument)
        if not _matches(groups, value):
            raise ValueError(
                f"The {argument} value {_quoted(value)} matches no row of the protected attribute "
                f"{_quoted(bias_params.protected)}; its values are: {_listed(groups)}."
            )
    labels = _distinct_in(dataset, dataset.target)
    if not _matches(labels, bias_params.positive_outcome_label):
        raise ValueError(
            f"The positive_outcome_label {_quoted(bias_params.positive_outcome_label)} is not among the "
            f"labels; they are: {_listed(labels)}."
        )


def _unmatched_labels(dataset: Any, positive: Any, negative: Any) -> Optional[List[Any]]:
    """The dataset's labels, in order, where neither outcome label given is one of them (the defaults 1
    and 0 beside labels such as "yes"/"no"); None where one of them is, or the labels cannot be read here."""
    if dataset is None:
        return None
    if dataset.data_backend == DataBackend.PANDAS:
        labels = _distinct(dataset.target)
    elif dataset.target_categorical:
        # The distinct labels only, not the column, come to the driver.
        labels = _distinct(dataset.get_feature_categories(name=dataset.target_name))
    else:
        return None
    if not labels or _matches(labels, positive) or _matches(labels, negative):
        return None
    return labels


def outcome_labels_of(dataset: Any, positive: Any, negative: Any) -> Optional[Tuple[Any, Any]]:
    """The dataset's own (positive, negative) outcome labels, its last and first label, where neither of
    those given is a label of it; None where one of them is."""
    labels = _unmatched_labels(dataset, positive, negative)
    return None if labels is None else (labels[-1], labels[0])


def refuse_unmatched_outcome_labels(
    dataset: Any, positive: Any, negative: Any,
    arguments: Tuple[str, str] = ("positive_outcome_label", "negative_outcome_label"),
) -> None:
    """Refuse outcome labels of which neither is a label of the dataset: every rate would be not
    computable and the scan silent. One of them alone missing is the data's own (a part without
    positives)."""
    labels = _unmatched_labels(dataset, positive, negative)
    if labels is None:
        return
    raise ValueError(
        f"Neither the {arguments[0]} {_quoted(positive)} nor the {arguments[1]} {_quoted(negative)} is among "
        f"the labels of the dataset; they are: {_listed(labels)}. Pass the label values, for example "
        f"{arguments[0]}={_quoted(labels[-1])}, {arguments[1]}={_quoted(labels[0])}."
    )


def refuse_empty_selection(registry: Sequence[Callable[..., Any]], metric_filter: Optional[Sequence[str]], kind: str) -> None:
    """Refuse a metric filter that selects none of the registered metrics, or that lists a name no
    registered metric has beside known ones (a misspelling would test less without a word)."""
    refuse_text_for_names(metric_filter, "metric_filter")
    names = [metric.__name__ for metric in registry]
    if metric_filter is not None and not any(name in names for name in metric_filter):
        raise ValueError(
            f"The metric_filter {', '.join(with_nearest(name, names) for name in metric_filter)} selects no {kind} "
            f"metric; the {kind} metrics are: {', '.join(names)}."
        )
    select_by_name(registry, metric_filter)
