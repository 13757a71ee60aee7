from typing import Any, Dict

from pyspark.sql import functions as F
from pyspark.sql.dataframe import DataFrame
from pyspark.sql.types import StringType, StructField, StructType

from ovix_vantrel.core.datasets.abstract_recommender_dataset import (
    AbstractRecommenderDataset,
    RecommenderDataSegment,
    RecommenderDatasetBackend,
)
from ovix_vantrel.spark.datasets.conditions import column
from ovix_vantrel.spark.datasets.utils import hash_df


class SparkRecommenderDataset(AbstractRecommenderDataset[DataFrame, DataFrame]):
    """Spark implementation of the AbstractRecommenderDataset."""

    def __init__(
        self,
        user_item_engagement_scores: DataFrame,
        item_metadata: DataFrame,
        user_col: str = "user_id",
        item_col: str = "item_id",
        recommendation_score_col: str = "recommendation_score",
        engagement_score_col: str = "engagement_score",
    ):
        self._user_item_engagement_scores = user_item_engagement_scores
        self._item_metadata = item_metadata
        self._user_col = user_col
        self._item_col = item_col
        self._recommendation_score_col = recommendation_score_col
        self._engagement_score_col = engagement_score_col

    @classmethod
    def create_from_denormalized(
        cls,
        denormalized_data: DataFrame,
        item_metadata: DataFrame,
        user_col: str = "user_id",
        item_col: str = "item_id",
        recommendation_score_col: str = "recommendation_score",
        engagement_score_col: str = "engagement_score",
    ) -> "SparkRecommenderDataset":
        required = {user_col, item_col, recommendation_score_col, engagement_score_col}
        missing = required - set(denormalized_data.columns)
        if missing:
            raise ValueError(f"Missing required columns in denormalized data: {missing}")
        return cls(
            user_item_engagement_scores=denormalized_data,
            item_metadata=item_metadata,
            user_col=user_col,
            item_col=item_col,
            recommendation_score_col=recommendation_score_col,
            engagement_score_col=engagement_score_col,
        )

    @property
    def backend(self) -> RecommenderDatasetBackend:
        return RecommenderDatasetBackend.SPARK

    @property
    def overall_checksum(self) -> str:
        # The exact sum of both hashes, not reduced to 64 bits.
        return format(hash_df(self._user_item_engagement_scores) + hash_df(self._item_metadata), "x")

    @property
    def checksum(self) -> Dict[RecommenderDataSegment, str]:
        return {
            RecommenderDataSegment.RECOMMENDATIONS: format(hash_df(self._user_item_engagement_scores), "x"),
            RecommenderDataSegment.METADATA: str(hash_df(self._item_metadata)),
        }

    @property
    def id(self) -> str:
        return "dataset_" + self.overall_checksum[:8]

    @property
    def name(self) -> str:
        return "SparkRecommenderDataset"

    @property
    def user_identifier(self) -> str:
        return self._user_col

    @property
    def item_identifier(self) -> str:
        return self._item_col

    @property
    def users(self) -> DataFrame:
        return self._user_item_engagement_scores.select(column(self._user_col)).distinct()

    @property
    def items(self) -> DataFrame:
        return self._user_item_engagement_scores.select(column(self._item_col)).distinct()

    @property
    def number_of_users(self) -> int:
        return self.users.count()

    @property
    def item_metadata_dimensions(self) -> DataFrame:
        # Every metadata column but the item identifier, wherever it stands.
        names = [name for name in self._item_metadata.columns if name != self._item_col]
        schema = StructType([StructField("item_metadata_dimensions", StringType(), False)])
        return self._item_metadata.sparkSession.createDataFrame([(name,) for name in names], schema=schema)

    @property
    def number_of_items(self) -> int:
        return self.items.count()

    def _scores(self, score_col: str) -> DataFrame:
        return self._user_item_engagement_scores.select(
            column(self.user_identifier), column(self.item_identifier), column(score_col)
        )

    def _scores_for(self, score_col: str, user: Any) -> DataFrame:
        try:
            rows = self._user_item_engagement_scores.filter(column(self._user_col) == F.lit(user))
            return rows.select(column(self.user_identifier), column(self.item_identifier), column(score_col))
        except Exception as error:
            raise ValueError(f"Unable to find user {user}") from error

    @property
    def recommendation_scores(self) -> DataFrame:
        return self._scores(self._recommendation_score_col)

    def recommendation_scores_for(self, user: str) -> DataFrame:
        return self._scores_for(self._recommendation_score_col, user)

    @property
    def engagement_scores(self) -> DataFrame:
        return self._scores(self._engagement_score_col)

    def engagement_scores_for(self, user: str) -> DataFrame:
        return self._scores_for(self._engagement_score_col, user)

    @property
    def item_metadata(self) -> DataFrame:
        return self._item_metadata

    def item_metadata_for(self, item: str) -> DataFrame:
        try:
            return self._item_metadata.filter(column(self._item_col) == F.lit(item))
        except Exception as error:
            raise ValueError(f"Unable to find item {item}") from error
