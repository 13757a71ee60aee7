"""Drift and concept-drift measures, their registries, and the binning of raw samples."""

from __future__ import annotations

import copy
import functools
import inspect
from typing import Any, Callable, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from ovix_vantrel._native import measures as _kernels
from ovix_vantrel.core import _histogram_bins as _bins
from ovix_vantrel.core._registry import named_record, register_once
from ovix_vantrel.core.calculation_handlers import get_calculation_handler, get_histogram_calculator
from ovix_vantrel.core.measures._arrays import as_float_array
from ovix_vantrel.core.measures._ks import ks_2samp_pvalue
from ovix_vantrel.core.measures import split_noise as _noise


class DriftMeasure(NamedTuple):
    name: str
    value: Any


DRIFT_MEASURES: List[Callable[..., DriftMeasure]] = []
CONCEPT_DRIFT_MEASURES: List[Callable[..., DriftMeasure]] = []

# Names under which a binned measure receives its two samples when they come by keyword.
_SAMPLE_NAMES = ("expected_dist", "new_dist")


# ---- histograms ---------------------------------------------------------------------------


scale_range = _bins.scale_range


def created_expected_new_histogram(
    expected_dist: Sequence[float],
    new_dist: Sequence[float],
    number_of_bins: Optional[int] = None,
    bucket_type: str = "bins",
    is_categorical: bool = False,
    breakpoints: Optional[Sequence[float]] = None,
    **kwargs: Any,
) -> Tuple[List[float], List[float]]:
    """Shares of the expected and the new sample over common bins (or categories).

    Both kinds of sample lose their missing values first: shares are of the values present. A
    sample without a present value gives an empty share list.
    """
    return _bins.expected_new_shares(expected_dist, new_dist, number_of_bins, bucket_type, is_categorical, breakpoints)


# ---- registration and binning wrappers ----------------------------------------------------


def _sample_names(measure: Callable) -> Tuple[str, str]:
    """Names of the measure's first two parameters, which receive the two samples."""
    try:
        parameters = [
            p.name
            for p in inspect.signature(measure).parameters.values()
            if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)
        ]
    except (TypeError, ValueError):
        parameters = []
    return tuple(parameters[:2]) if len(parameters) >= 2 else _SAMPLE_NAMES


def binarguments(custom_measure_callable: Callable) -> Callable:
    """Wrap a measure of two distributions into one of two raw samples, binned by the
    histogram calculator of the first sample's data type."""
    expected_name, new_name = _sample_names(custom_measure_callable)

    @functools.wraps(custom_measure_callable)
    def wrapped_metric(*args: Any, **kwargs: Any) -> Any:
        options = dict(kwargs)
        if len(args) >= 2:
            expected, new = args[0], args[1]
        elif len(args) == 1:
            if new_name not in options:
                raise TypeError(f"{custom_measure_callable.__name__}() missing the second sample '{new_name}'")
            expected, new = args[0], options.pop(new_name)
        else:
            missing = [name for name in (expected_name, new_name) if name not in options]
            if missing:
                raise TypeError(f"{custom_measure_callable.__name__}() missing the sample(s) {missing}")
            expected, new = options.pop(expected_name), options.pop(new_name)

        expected_shares, new_shares = get_histogram_calculator(type(expected))(expected, new, **options)

        if len(args) >= 2:
            return custom_measure_callable(expected_shares, new_shares, *args[2:], **kwargs)
        if len(args) == 1:
            return custom_measure_callable(expected_shares, **{**options, new_name: new_shares})
        return custom_measure_callable(**{**options, expected_name: expected_shares, new_name: new_shares})

    wrapped_metric.measure_of_shares = custom_measure_callable
    return wrapped_metric


class SamplePair:
    """Two samples and the options every measure run on them receives.

    ``measure(m)`` is ``m(expected, new, **options)``; the binned measures among them (psi and
    Jensen-Shannon, say) share one binning of the pair instead of each binning it again, which is
    most of their time on large samples. Each measure gets share lists of its own.
    """

    def __init__(self, expected: Any, new: Any, **options: Any) -> None:
        self.expected, self.new, self.options = expected, new, options
        self._shares: Optional[Tuple[Any, Any]] = None

    def measure(self, measure: Callable[..., Any]) -> Any:
        of_shares = getattr(measure, "measure_of_shares", None)
        if of_shares is None:
            return measure(self.expected, self.new, **self.options)
        if self._shares is None:
            self._shares = get_histogram_calculator(type(self.expected))(self.expected, self.new, **self.options)
        expected_shares, new_shares = self._shares
        return of_shares(copy.copy(expected_shares), copy.copy(new_shares), **self.options)

    def noise(self, measure: Callable[..., Any]) -> Optional[_noise.SplitNull]:
        """The law of the values of a measure of shares over random splits of the pair's pooled rows (see
        `split_noise`); None for another measure, or where the histogram does not say its sizes."""
        of_shares = getattr(measure, "measure_of_shares", None)
        sizes = getattr(self._shares, "sizes", None)
        if of_shares is None or sizes is None:
            return None
        expected_shares, new_shares = self._shares
        if len(expected_shares) == 0 or len(new_shares) == 0:
            return None
        first, second = _noise.counts_of(expected_shares, sizes[0]), _noise.counts_of(new_shares, sizes[1])
        if self.options.get("is_categorical"):
            # Categories have no order, and each back-end lists them in its own: the splits, drawn category by
            # category, are drawn over an order of their counts alone, so that both get the same noise.
            order = np.lexsort((second, first))
            first, second = first[order], second[order]
        return _noise.SplitNull(first, second, of_shares)


def _fit_arguments(measure: Callable) -> Callable[..., DriftMeasure]:
    """Call `measure` with only the arguments its parameters declare; wrap the result."""

    @functools.wraps(measure)
    def wrapped_measure(*args: Any, **kwargs: Any) -> DriftMeasure:
        name = measure.__name__
        parameters = list(inspect.signature(measure).parameters.values())
        if any(p.kind is p.VAR_POSITIONAL for p in parameters):
            return DriftMeasure(name, measure(*args, **kwargs))
        declared = [p.name for p in parameters if p.kind is not p.VAR_KEYWORD]
        fitted = dict(zip(declared, args))
        fitted.update((key, value) for key, value in kwargs.items() if key in declared)
        return DriftMeasure(name, measure(**fitted))

    return wrapped_measure


def drift_measure(custom_measure_callable: Optional[Callable] = None, *, autobin: bool = False) -> Callable:
    """Register a drift measure; with `autobin`, its two raw samples are binned first."""
    if custom_measure_callable is None:
        return functools.partial(drift_measure, autobin=autobin)
    wrapper = _fit_arguments(custom_measure_callable)
    if autobin:
        wrapper = binarguments(wrapper)
    return register_once(DRIFT_MEASURES, wrapper)


def concept_drift_measure(f: Callable) -> Callable[..., DriftMeasure]:
    """Register a concept-drift measure of two given distributions."""
    return register_once(CONCEPT_DRIFT_MEASURES, named_record(DriftMeasure, f))


# ---- built-in measures -------------------------------------------------------------------


# The share an empty bin counts with, so one empty bin cannot make a divergence infinite.
ZERO_SHARE_FLOOR = 0.0001


def _floored(shares: np.ndarray) -> np.ndarray:
    return np.where(shares == 0, ZERO_SHARE_FLOOR, shares)


def sub_psi(e_perc: float, a_perc: float) -> float:
    """One bin's term of the population stability index."""
    if a_perc == 0:
        a_perc = ZERO_SHARE_FLOOR
    if e_perc == 0:
        e_perc = ZERO_SHARE_FLOOR
    return float((e_perc - a_perc) * np.log(e_perc / a_perc))


@drift_measure(autobin=True)
def psi(expected_dist: Sequence[float], new_dist: Sequence[float]) -> float:
    """Population stability index of two binned distributions; None for an empty side."""
    if len(expected_dist) == 0 or len(new_dist) == 0:
        return None
    return _kernels.psi(as_float_array(expected_dist, "expected_dist"), as_float_array(new_dist, "new_dist"))


@drift_measure(autobin=True)
def jensen_shannon(expected_dist: Sequence[float], new_dist: Sequence[float]) -> float:
    """Jensen-Shannon distance of two binned distributions; None for an empty side."""
    if len(expected_dist) == 0 or len(new_dist) == 0:
        return None
    return _kernels.jensen_shannon(as_float_array(expected_dist, "expected_dist"), as_float_array(new_dist, "new_dist"))


@drift_measure
def kolmogorov_smirnov(expected_dist: Sequence[float], new_dist: Sequence[float]) -> float:
    """p-value of the two-sided two-sample Kolmogorov-Smirnov test on the present values of the raw
    samples: missing values are left out, as the binned measures leave them out of their bins."""
    handler = get_calculation_handler("ks_2samp", type(expected_dist))
    if handler is not None:
        return handler(expected_dist, new_dist)[1]
    return ks_2samp_pvalue(*_bins.numeric_samples(expected_dist, new_dist))


@_noise.native_divergence(_noise.EARTH_MOVER)
@concept_drift_measure
def earth_mover_distance(expected_dist: Sequence[float], new_dist: Sequence[float]) -> float:
    """Wasserstein distance between the two distributions over their bin positions: a measure of ordered
    bins, not taken where the bins are classes of a categorical target."""
    expected = as_float_array(expected_dist, "expected_dist")
    new = as_float_array(new_dist, "new_dist")
    # Bin i sits at position i and carries its share as weight: moving mass between bins
    # costs the distance it travels.
    return _kernels.wasserstein(
        np.arange(len(expected), dtype=np.float64), np.arange(len(new), dtype=np.float64), expected, new
    )


@_noise.native_divergence(_noise.JENSEN_SHANNON)
@concept_drift_measure
def jensen_shannon_distance(expected_dist: Sequence[float], new_dist: Sequence[float]) -> float:
    """Jensen-Shannon distance (natural logarithm) of two distributions."""
    return _kernels.jensen_shannon(as_float_array(expected_dist, "expected_dist"), as_float_array(new_dist, "new_dist"))


@_noise.native_divergence(_noise.KL_DIVERGENCE)
@concept_drift_measure
def kl_divergence(expected_dist: Sequence[float], new_dist: Sequence[float]) -> float:
    """Kullback-Leibler divergence of the expected from the new distribution.

    An exact zero share counts as psi's floor on either side (before both are scaled to sum
    to 1), so a bin that one sample happens to leave empty gives a large, finite value.
    """
    expected = _floored(as_float_array(expected_dist, "expected_dist"))
    new = _floored(as_float_array(new_dist, "new_dist"))
    return _kernels.kl_divergence(expected, new)


# Tests of ordered values: categories have no order, so their verdict on a column of categories would
# hang on how its categories happen to be numbered. The earth mover's distance moves mass between bin
# positions, which for classes are only their numbering.
_ORDER_TESTS = frozenset({kolmogorov_smirnov, earth_mover_distance})


def applies_to_column(measure: Callable[..., Any], is_categorical: bool) -> bool:
    """Whether a drift measure is taken on a column: a test of ordered values is not taken on a column of
    categories, whatever type its values have (numbers declared categorical included). For a concept-drift
    measure the column is the target, whose distribution within each class of a feature it compares."""
    return not (is_categorical and measure in _ORDER_TESTS)


_noise.native_divergence(_noise.PSI)(psi.measure_of_shares)
_noise.native_divergence(_noise.JENSEN_SHANNON)(jensen_shannon.measure_of_shares)
