"""The back-end-neutral contract of a recommender dataset: scores, engagement and item metadata."""

from abc import abstractmethod
from enum import Enum
from typing import Any, Generic, Optional

from ovix_vantrel.core.datasets._contracts import ItemData, S, T


class RecommenderDataSegment(Enum):
    RECOMMENDATIONS = 0
    ENGAGEMENT = 1
    METADATA = 2


class RecommenderDatasetBackend(Enum):
    PANDAS = 0
    SPARK = 1
    POLARS = 2


class AbstractRecommenderDataset(ItemData, Generic[T, S]):

    @property
    @abstractmethod
    def overall_checksum(self):
        pass

    @property
    @abstractmethod
    def user_identifier(self):
        pass

    @property
    @abstractmethod
    def users(self):
        pass

    @property
    @abstractmethod
    def number_of_users(self):
        pass

    @property
    @abstractmethod
    def item_metadata_dimensions(self):
        pass

    @property
    @abstractmethod
    def recommendation_scores(self):
        pass

    @property
    @abstractmethod
    def engagement_scores(self):
        pass

    @property
    @abstractmethod
    def item_metadata(self):
        pass

    @abstractmethod
    def recommendation_scores_for(self, user: str):
        pass

    @abstractmethod
    def engagement_scores_for(self, user: str):
        pass

    @abstractmethod
    def item_metadata_for(self, item: str):
        pass


class RecommenderDatasetCore(AbstractRecommenderDataset[T, S]):
    """What the recommender datasets of every back end share: the caller's frames, kept as given, and
    the columns that find users, items and scores in them. A back end reads the frames."""

    def __init__(
        self,
        user_item_engagement_scores: T,
        item_metadata: Optional[T],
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
        denormalized_data: T,
        item_metadata: Optional[T],
        user_col: str = "user_id",
        item_col: str = "item_id",
        recommendation_score_col: str = "recommendation_score",
        engagement_score_col: str = "engagement_score",
    ):
        required = {user_col, item_col, recommendation_score_col, engagement_score_col}
        missing = required - set(denormalized_data.columns)
        if missing:
            raise ValueError(f"Missing required columns in denormalized data: {missing}")
        cls._check_item_metadata(item_metadata, item_col)
        return cls(denormalized_data, item_metadata, user_col, item_col, recommendation_score_col, engagement_score_col)

    @staticmethod
    def _check_item_metadata(item_metadata: Optional[T], item_col: str) -> None:
        """Refuses metadata the back end could not look items up in; any is accepted unless overridden."""

    @abstractmethod
    def _scores(self, score_col: str) -> T:
        """The user, item and ``score_col`` columns of every row."""

    @abstractmethod
    def _scores_for(self, score_col: str, user: Any) -> T:
        """The user, item and ``score_col`` columns of the rows of ``user``."""

    @property
    def id(self) -> str:
        return "dataset_" + self.overall_checksum[:8]

    @property
    def user_identifier(self) -> str:
        return self._user_col

    @property
    def item_identifier(self) -> str:
        return self._item_col

    @property
    def recommendation_scores(self) -> T:
        return self._scores(self._recommendation_score_col)

    def recommendation_scores_for(self, user: str) -> T:
        return self._scores_for(self._recommendation_score_col, user)

    @property
    def engagement_scores(self) -> T:
        return self._scores(self._engagement_score_col)

    def engagement_scores_for(self, user: str) -> T:
        return self._scores_for(self._engagement_score_col, user)

    @property
    def item_metadata(self) -> Optional[T]:
        return self._item_metadata
