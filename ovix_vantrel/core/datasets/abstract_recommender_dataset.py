"""The back-end-neutral contract of a recommender dataset: scores, engagement and item metadata."""

from abc import ABCMeta, abstractmethod
from enum import Enum
from typing import Generic, TypeVar

T = TypeVar("T")
S = TypeVar("S")


class RecommenderDataSegment(Enum):
    RECOMMENDATIONS = 0
    ENGAGEMENT = 1
    METADATA = 2


class RecommenderDatasetBackend(Enum):
    PANDAS = 0
    SPARK = 1
    POLARS = 2


class AbstractRecommenderDataset(Generic[T, S], metaclass=ABCMeta):

    @property
    @abstractmethod
    def backend(self):
        pass

    @property
    @abstractmethod
    def overall_checksum(self):
        pass

    @property
    @abstractmethod
    def checksum(self):
        pass

    @property
    @abstractmethod
    def id(self):
        pass

    @property
    @abstractmethod
    def name(self):
        pass

    @property
    @abstractmethod
    def user_identifier(self):
        pass

    @property
    @abstractmethod
    def item_identifier(self):
        pass

    @property
    @abstractmethod
    def users(self):
        pass

    @property
    @abstractmethod
    def items(self):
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
    def number_of_items(self):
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
