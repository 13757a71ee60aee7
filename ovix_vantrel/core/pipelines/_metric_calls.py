"""What the pipelines' metric and measure calls take besides the rows: the four fairness settings,
and the four association measures by column kinds."""

from __future__ import annotations

from typing import Any, Dict

BIAS_SETTINGS = ("positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged")


def bias_settings(bias_params: Any) -> Dict[str, Any]:
    """The outcome labels and the two groups of the bias parameters, by keyword."""
    return {key: getattr(bias_params, key) for key in BIAS_SETTINGS}


class AssociationMeasures:
    """The four association measures that a bias step or pipeline keeps, one per pair of column kinds."""

    def _keep_association_measures(
        self,
        continuous_continuous_measure: Any,
        categorical_categorical_measure: Any,
        binary_continuous_measure: Any,
        categorical_continuous_measure: Any,
    ) -> None:
        self.continuous_continuous_measure = continuous_continuous_measure
        self.categorical_categorical_measure = categorical_categorical_measure
        self.binary_continuous_measure = binary_continuous_measure
        self.categorical_continuous_measure = categorical_continuous_measure
