"""Abstract away calculation details"""

from __future__ import annotations

from collections import defaultdict
from typing import Any, Callable, Dict, List, Optional, Tuple, Type

import numpy as np

from ovix_vantrel.core import _histogram_bins as _bins

HISTOGRAM_CALCULATION_HANDLERS: Dict[Any, Callable] = {}
GENERIC_CALCULATION_HANDLERS: Dict[str, Dict[Any, Callable]] = defaultdict(dict)


def register_histogram_handler(atype: Any, handler: Callable) -> None:
    HISTOGRAM_CALCULATION_HANDLERS[atype] = handler


def proxy_calculation_for_type(calculation_name: str, atype: Type[Any]):
    def wrapped_register(handler: Callable) -> Callable:
        GENERIC_CALCULATION_HANDLERS[calculation_name][atype] = handler
        return handler

    return wrapped_register


def get_histogram_calculator(atype: Any) -> Callable:
    # Exact class on purpose: a back-end registers each of its classes itself.
    return HISTOGRAM_CALCULATION_HANDLERS.get(atype, default_histogram_handler)


def get_calculation_handler(calculation_name: str, atype: Any) -> Optional[Callable]:
    try:
        return GENERIC_CALCULATION_HANDLERS[calculation_name][atype]
    except KeyError:
        return None


# Public here as the rescaling the default handler's equal-width edges use.
scale_range = _bins.scale_range


def default_histogram_handler(
    expected_dist: np.ndarray,
    new_dist: np.ndarray,
    number_of_bins: int = None,
    bucket_type: str = "bins",
    is_categorical: bool = False,
    breakpoints: List[float] = None,
    **kwargs,
) -> Tuple[List[float], List[float]]:
    return _bins.expected_new_shares(expected_dist, new_dist, number_of_bins, bucket_type, is_categorical, breakpoints)
