"""Leakage steps that choose an association measure per kind of feature and compared variable."""

from ovix_vantrel.core.pipelines.pipeline_steps.leakage_steps import (
    DemographicCustomMetricLeakageStep,
    TargetCustomMetricLeakageStep,
)

__all__ = ["TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"]
