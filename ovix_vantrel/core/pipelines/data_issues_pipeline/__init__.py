"""Data-quality pipelines: a comparison dataset measured against its exemplar, and one dataset on its own."""

from ovix_vantrel.core.pipelines.data_issues_pipeline import data_issues_pipeline as _steps_and_pipelines
from ovix_vantrel.core.pipelines.data_issues_pipeline.data_issues_pipeline import (
    IdentifyDataIssuesPipeline,
    IdentifySoloDatasetIssuesPipeline,
    TestDataDuplicationIssues,
    TestDataIssuesStep,
    TestDataOrderingIssues,
    TestMissingIDIssues,
)

# The package offers its module's steps and pipelines; the segment helper stays the module's own.
__all__ = [name for name in _steps_and_pipelines.__all__ if name != "publish_all_segment"]
