"""Models trained without a `fit` of their own that scripts still ask for predictions: a booster that
`lgb.train` or `xgb.train` hands back, the results `sm.Logit(...).fit()` or `smf.logit(...).fit()` give.

They are models to the scan as much as an estimator is. Their types are looked up only in libraries
the process has loaded: a script that never imports a library holds none of its objects.
"""

from __future__ import annotations

import sys

# (module, class) of each kind: the boosters, and the results of a binary choice model (logit,
# probit), whose predictions are the probabilities of the positive class.
_PREDICTOR_CLASSES = (
    ("lightgbm", "Booster"),
    ("xgboost", "Booster"),
    ("statsmodels.discrete.discrete_model", "BinaryResults"),
)


def predictor_types() -> tuple[type, ...]:
    """The predictor types of the libraries loaded now."""
    found = []
    for module_name, class_name in _PREDICTOR_CLASSES:
        kind = getattr(sys.modules.get(module_name), class_name, None)
        if isinstance(kind, type):
            found.append(kind)
    return tuple(found)


def is_predictor(value: object) -> bool:
    kinds = predictor_types()
    return bool(kinds) and isinstance(value, kinds)
