from typing import Any, Dict

from pyspark.sql import functions as F
from pyspark.sql.dataframe import DataFrame
from pyspark.sql.types import StringType, StructField, StructType

from ovix_vantrel.core.datasets.abstract_recommender_dataset import (
    RecommenderDatasetBackend,
    RecommenderDataSegment,
    RecommenderDatasetCore,
)
from ovix_vantrel.spark.datasets.conditions import column
from ovix_vantrel.spark.datasets.utils import hash_df


class SparkRecommenderDataset(RecommenderDatasetCore[DataFrame, DataFrame]):
    """Spark implementation of the AbstractRecommenderDataset."""

    @property
    def backend(self) -> RecommenderDatasetBackend:
        return RecommenderDatasetBackend.SPARK

    @property
    def overall_checksum(self) -> str:
        # The exact sum of both hashes, not reduced to 64 bits.
        return format(hash_df(self._user_item_engagement_scores) + self._metadata_hash(), "x")

    @property
    def checksum(self) -> Dict[RecommenderDataSegment, str]:
        return {
            RecommenderDataSegment.RECOMMENDATIONS: format(hash_df(self._user_item_engagement_scores), "x"),
            RecommenderDataSegment.METADATA: str(self._metadata_hash()),
        }

    def _metadata_hash(self) -> int:
        # Items without metadata hold as little as an empty metadata frame: a snapshot of them is stored alike.
        return 0 if self._item_metadata is None else hash_df(self._item_metadata)

    @property
    def name(self) -> str:
        return "SparkRecommenderDataset"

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

    def item_metadata_for(self, item: str) -> DataFrame:
        try:
            return self._item_metadata.filter(column(self._item_col) == F.lit(item))
        except Exception as error:
            raise ValueError(f"Unable to find item {item}") from error
