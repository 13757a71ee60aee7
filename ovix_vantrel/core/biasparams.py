from __future__ import annotations

from dataclasses import dataclass
from typing import Any


@dataclass
class BiasParams:
    """The fairness settings of a dataset or snapshot: which column tells the groups apart, which of its
    values form the privileged and the unprivileged group, and which labels are the good and the bad outcome.

    Parameters:
        protected: the protected attribute's column (``"sex"``); None where the dataset has none.
        privileged: the value (or list of values) of that column that forms the privileged group (``"Male"``).
        unprivileged: the value (or list of values) that forms the unprivileged group (``"Female"``).
        positive_outcome_label: the label of the favourable outcome (``1``, or ``"yes"``).
        negative_outcome_label: the label of the unfavourable outcome (``0``, or ``"no"``).

    Every field is required; ``BiasDatasetBuilder.bias_params(...)`` makes one, taking the fields it is not
    given from the loaded configuration.
    """

    protected: str | None
    privileged: Any | None
    unprivileged: Any | None
    positive_outcome_label: Any
    negative_outcome_label: Any
