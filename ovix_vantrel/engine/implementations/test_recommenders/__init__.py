"""Test recommenders: bind test-pool templates to the states a scan found."""

from ovix_vantrel.engine.implementations.test_recommenders.distribution_difference_recommender import (
    DistributionChangesTestRecommender,
)
from ovix_vantrel.engine.implementations.test_recommenders.generic_dataset_test_recommender import (
    GenericDatasetTestRecommender,
)
from ovix_vantrel.engine.implementations.test_recommenders.mixed_datatype_test_recommender import (
    MixedDatatypesTestRecommender,
)
from ovix_vantrel.engine.implementations.test_recommenders.model_test_recomender import ModelTestRecommender
from ovix_vantrel.engine.implementations.test_recommenders.recommender_repository import RecommenderRepository
from ovix_vantrel.engine.implementations.test_recommenders.univariate_test_recommender import (
    UnivariateTestRecommender,
)
from ovix_vantrel.engine.implementations.test_recommenders.categorical_data_test_recommender import (
    CategoricalDataTestRecommender,
)

# The daemon's default recommenders are this list without the repository, in this order.
__all__ = [
    "DistributionChangesTestRecommender",
    "GenericDatasetTestRecommender",
    "MixedDatatypesTestRecommender",
    "ModelTestRecommender",
    "RecommenderRepository",
    "UnivariateTestRecommender",
    "CategoricalDataTestRecommender",
]
