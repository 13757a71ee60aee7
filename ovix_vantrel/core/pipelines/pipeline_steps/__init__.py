"""Pipeline steps shared by several pipelines, and the helpers they publish their results with."""

from ovix_vantrel.core.pipelines.pipeline_steps.leakage_steps import (
    DemographicCustomMetricLeakageStep,
    TargetCustomMetricLeakageStep,
)

__all__ = ["TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"]
