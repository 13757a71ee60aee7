"""Data-quality pipelines: a comparison dataset measured against its exemplar, and one dataset on its own."""

from ovix_vantrel.core.pipelines.data_issues_pipeline.data_issues_pipeline import (
    IdentifyDataIssuesPipeline,
    IdentifySoloDatasetIssuesPipeline,
    TestDataDuplicationIssues,
    TestDataIssuesStep,
    TestDataOrderingIssues,
    TestMissingIDIssues,
)

__all__ = [
    "TestDataOrderingIssues",
    "TestMissingIDIssues",
    "TestDataDuplicationIssues",
    "TestDataIssuesStep",
    "IdentifySoloDatasetIssuesPipeline",
    "IdentifyDataIssuesPipeline",
]
