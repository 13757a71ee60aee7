"""Data-quality pipelines: a comparison dataset measured against its exemplar, and one dataset on its own."""

from ovix_vantrel.core.pipelines.data_issues_pipeline import data_issues_pipeline as _pipelines
from ovix_vantrel.core.pipelines.data_issues_pipeline.data_issues_pipeline import (
    IdentifyDataIssuesPipeline,
    IdentifySoloDatasetIssuesPipeline,
    TestDataDuplicationIssues,
    TestDataIssuesStep,
    TestDataOrderingIssues,
    TestMissingIDIssues,
)

# The module's steps and pipelines, in its order; its segment helper is for the other pipelines.
__all__ = [name for name in _pipelines.__all__ if name != "publish_all_segment"]
