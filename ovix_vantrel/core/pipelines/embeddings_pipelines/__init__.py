"""Scans of item-embeddings data."""

from ovix_vantrel.core.pipelines.embeddings_pipelines.identify_embeddings_drift_issues_pipeline import (
    EmbeddingsDriftScanPipeline,
)

__all__ = ["EmbeddingsDriftScanPipeline"]
