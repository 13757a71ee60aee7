"""Where the engine meets its test recommenders."""

from ovix_vantrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender

__all__ = ["BaseTestRecommender"]
