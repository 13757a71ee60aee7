"""Every pipeline and step of the library under one name.

Each name is imported from its module the first time it is used, so importing the package stays
cheap and does not pull in every pipeline's dependencies.
"""

from __future__ import annotations

import importlib
from typing import Any, Dict, List

_EXPORTS: Dict[str, List[str]] = {
    "data_pipeline": ["DataPipeline"],
    "debias_pipeline": ["DebiasPipeline", "EvaluateSourcesBiasStep"],
    "ge_pipeline": ["GEPipeline"],
    "identify_pipeline": [
        "IdentifyBiasSources",
        "IdentifyDemographicLeakagePipeline",
        "IdentifyLeakagePipeline",
        "IdentifyTargetLeakagePipeline",
    ],
    "identify_pipeline_auto": ["IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipelineAuto"],
    "identify_metric_issues_pipeline": ["AccuracyMetricsScanPipeline", "BiasMetricsScanPipeline"],
    "identify_drift_pipeline": ["IdentifyFeatureDriftPipeline", "IdentifyTargetDriftPipeline"],
    "identify_concept_drift_pipeline": ["IdentifyConceptDriftPipeline"],
    "identify_rca_drift_pipeline": ["IdentifyFeatureDriftIssuesRCA", "IdentifyTargetDriftIssuesRCA"],
    "identify_metric_issues_rca_pipeline": ["IdentifyAccuracyMetricIssuesRCA", "IdentifyBiasMetricIssuesRCA"],
    "identify_rca_concept_drift_pipeline": ["IdentifyConceptDriftIssuesRCA"],
    "repair_pipeline": ["RepairResamplePipeline"],
    "evaluate_debias_pipeline": ["EvaluateDebiasPipeline"],
    "eda_pipeline": ["BiasEDAPipeline"],
    "infer_protected_pipeline": ["InferProtectedDataPipeline"],
    "data_issues_pipeline.data_issues_pipeline": ["IdentifyDataIssuesPipeline", "IdentifySoloDatasetIssuesPipeline"],
    "steps": [
        "BinningStep",
        "CalculateMetricsStep",
        "CalculatePipelineChangeStatsStep",
        "CalculateRepairedMetricsStep",
        "DataPipelineKPIsStep",
        "DebiasPipelineKPIsStep",
        "DemographicLeakageStep",
        "FitModelStep",
        "FitRepairedModelStep",
        "FitSegmentStep",
        "GetGroupLabelStep",
        "GetTreeSegmentLabelStep",
        "make_binned_dataset",
        "make_repaired_dataset",
        "NearestNeighborsStep",
        "ProfilerStep",
        "ProtectedStatsStep",
        "RankBiasedSegmentsStep",
        "resample_group",
        "ResampleBiasedSegmentsStep",
        "ResampleCustomSegmentsStep",
        "ResampleUnbiasedSegmentsStep",
        "TargetLeakageStep",
    ],
    "identify_timeseries_pipeline": ["TimeseriesPipeline"],
    "pipeline": ["PipelineState", "Pipeline"],
    "step": ["Step"],
}

_MODULE_OF = {name: module for module, names in _EXPORTS.items() for name in names}

__all__ = [name for names in _EXPORTS.values() for name in names]


def __getattr__(name: str) -> Any:
    module_name = _MODULE_OF.get(name)
    if module_name is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    module = importlib.import_module(f"{__name__}.{module_name}")
    value = getattr(module, name)
    globals()[name] = value  # later lookups skip this function
    return value


def __dir__() -> List[str]:
    return sorted(set(globals()) | set(__all__))
