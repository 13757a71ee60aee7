"""The state every metric family keeps: an ordered registry of metrics, a handler table
through which other data back-ends take over a metric for their own data classes, and
the registry length to which a reset returns."""

from __future__ import annotations

import math
import warnings
from collections import defaultdict
from typing import Any, Callable, DefaultDict, Dict, Generic, List, NamedTuple, Optional, TypeVar

import numpy as np

from ovix_vantrel.core._registry import named_record, register_once

Value = TypeVar("Value")
Metric = Callable[..., Any]


class MetricRecord(NamedTuple, Generic[Value]):
    """What a family's metric returns: the metric's name beside the value it computed. Each family
    gives its records a class of its own on top of this one, whose name their repr shows."""

    name: str
    value: Value


class FamilyNames(NamedTuple):
    """A family's state and rules in the order a family module binds them to its own names."""

    registry: List[Metric]
    handlers: DefaultDict[str, Dict[Any, Metric]]
    proxy: Callable[[str, Any], Callable[[Metric], Metric]]
    lookup: Callable[[str, Any], Optional[Metric]]
    register: Callable[[Metric], Metric]
    record_metric: Callable[[Metric], Metric]
    reset: Callable[[], None]


class MetricFamily:
    """One family's registry, handler table and baseline. A family module binds them and the bound
    methods to its own names in one statement from `names()` (`proxy_accuracy_metric`, ...), so
    each rule below holds for every family at once."""

    def __init__(self, baseline_key: str, record_type: Optional[type] = None) -> None:
        self.registry: List[Callable[..., Any]] = []
        self.handlers: DefaultDict[str, Dict[Any, Callable[..., Any]]] = defaultdict(dict)
        self.final_counts: Dict[str, int] = {}
        self._baseline_key = baseline_key
        self._record_type = record_type

    def proxy(self, calculation_name: str, atype: Any) -> Callable[[Callable], Callable]:
        """Register the decorated function as the `calculation_name` metric for data of class `atype`."""

        def wrapped_register(handler: Callable[..., Any]) -> Callable[..., Any]:
            self.handlers[calculation_name][atype] = handler
            return handler

        return wrapped_register

    def lookup(self, calculation_name: str, atype: Any) -> Optional[Callable[..., Any]]:
        """The handler registered under exactly this name and class, else None."""
        # Exact class only: a back-end registers each of its classes itself.
        return self.handlers[calculation_name].get(atype)

    def register(self, f: Callable[..., Any]) -> Callable[..., Any]:
        """Add `f` itself to the registry (once) and return it unchanged."""
        return register_once(self.registry, f)

    def record_metric(self, custom_metric_callable: Callable[..., Any]) -> Callable[..., Any]:
        """Make a value-returning function a metric returning the family's record
        `(name, value)`, named after the function, and register it."""
        return self.register(named_record(self._record_type, custom_metric_callable))

    def take_baseline(self) -> None:
        self.final_counts[self._baseline_key] = len(self.registry)

    def reset(self) -> None:
        """Remove every metric registered after the baseline, from the end."""
        baseline = self.final_counts[self._baseline_key]
        while len(self.registry) > baseline:
            self.registry.pop()

    def names(self) -> FamilyNames:
        return FamilyNames(self.registry, self.handlers, self.proxy, self.lookup, self.register,
                           self.record_metric, self.reset)


def as_vector(values: Any, name: str) -> np.ndarray:
    """The values of a sequence or column as a one-dimensional array; row labels are ignored."""
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError(f"{name}: expected a one-dimensional sequence, got {array.ndim} dimensions")
    return array


def paired_vectors(pred: Any, label: Any) -> tuple[np.ndarray, np.ndarray]:
    predictions, labels = as_vector(pred, "pred"), as_vector(label, "label")
    if predictions.shape != labels.shape:
        raise ValueError(f"pred and label must have the same length, got {len(predictions)} and {len(labels)}")
    return predictions, labels


def equal_elements(values: np.ndarray, other: Any) -> np.ndarray:
    """Element-wise equality as numpy defines it, also where numpy gives up on kinds it
    cannot compare (text against numbers) and answers with one scalar."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", (FutureWarning, DeprecationWarning))
        result = values == other
    if np.ndim(result) == 0:
        return np.full(values.shape, bool(result))
    return np.asarray(result, dtype=bool)


def share(count: int, total: int) -> float:
    return count / total if total else math.nan
