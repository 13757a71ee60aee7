"""What every metric call of the pipelines passes besides the rows: the four fairness settings."""

from __future__ import annotations

from typing import Any, Dict

BIAS_SETTINGS = ("positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged")


def bias_settings(bias_params: Any) -> Dict[str, Any]:
    """The outcome labels and the two groups of the bias parameters, by keyword."""
    return {key: getattr(bias_params, key) for key in BIAS_SETTINGS}
