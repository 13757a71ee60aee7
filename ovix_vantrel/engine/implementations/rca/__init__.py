"""Root-cause analysis over the scanned lineage."""

from ovix_vantrel.engine.implementations.rca.ovix_rca_recommender import OvixRCARecommender
from ovix_vantrel.engine.implementations.rca.ovix_rca_runner import OvixLineageRCARunner

__all__ = ["OvixLineageRCARunner", "OvixRCARecommender"]
