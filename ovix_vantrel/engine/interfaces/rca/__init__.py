"""Where the engine meets its root-cause analysis."""

from ovix_vantrel.engine.interfaces.rca.abstract_rca_recommender import AbstractRCARecommender
from ovix_vantrel.engine.interfaces.rca.abstract_rca_runner import AbstractRCARunner

__all__ = ["AbstractRCARecommender", "AbstractRCARunner"]
