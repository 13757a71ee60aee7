"""A recommender dataset over pandas: one score frame (user, item, recommendation and engagement
scores) and an optional item-metadata frame."""

from __future__ import annotations

from functools import cached_property
from typing import Any, Dict, Optional

import pandas as pd

from ovix_vantrel.core.datasets.abstract_recommender_dataset import (
    RecommenderDatasetBackend,
    RecommenderDataSegment,
    RecommenderDatasetCore,
)
from ovix_vantrel.core.datasets.utils import hash_pandas_df


class PandasRecommenderDataset(RecommenderDatasetCore[pd.DataFrame, pd.Series]):
    """A recommender's output for the recommender snapshots: the items shown to each user, with the model's
    score and the user's engagement, and the items' own features.

    Parameters:
        user_item_engagement_scores: a pandas frame with a row per item shown to a user: the user column, the
            item column, the model's score and the user's engagement.
        item_metadata: a pandas frame of the items' features, with the item column; None where there is none.
        user_col: the user column's name (default ``"user_id"``).
        item_col: the item column's name, in both frames (default ``"item_id"``).
        recommendation_score_col: the column of the model's scores (default ``"recommendation_score"``).
        engagement_score_col: the column of the users' engagement (default ``"engagement_score"``).

    The dataset shares the caller's frames without copying them.

    The checksums hash every row of both frames, so they are computed on the first read and kept:
    a frame changed in place afterwards does not change them.
    """

    @staticmethod
    def _check_item_metadata(item_metadata: Optional[pd.DataFrame], item_col: str) -> None:
        if item_metadata is not None and item_col not in item_metadata.columns:
            raise ValueError(f"Item metadata does not contain column '{item_col}'")

    @cached_property
    def _frame_hashes(self) -> tuple:
        # Items without metadata hold as little as an empty metadata frame: a snapshot of them is stored alike.
        metadata = self._item_metadata
        return hash_pandas_df(self._user_item_engagement_scores), 0 if metadata is None else hash_pandas_df(metadata)

    @property
    def backend(self) -> RecommenderDatasetBackend:
        return RecommenderDatasetBackend.PANDAS

    @property
    def overall_checksum(self) -> str:
        scores_hash, metadata_hash = self._frame_hashes
        return format(scores_hash + metadata_hash, "x")

    @property
    def checksum(self) -> Dict[RecommenderDataSegment, str]:
        scores_hash, metadata_hash = self._frame_hashes
        return {
            RecommenderDataSegment.RECOMMENDATIONS: format(scores_hash, "x"),
            RecommenderDataSegment.METADATA: str(metadata_hash),
        }

    @property
    def name(self) -> str:
        return "PandasRecommenderDataset"

    @property
    def users(self) -> pd.Series:
        return pd.Series(pd.unique(self._user_item_engagement_scores[self._user_col]))

    @property
    def items(self) -> pd.Series:
        return pd.Series(pd.unique(self._user_item_engagement_scores[self._item_col]))

    @property
    def number_of_users(self) -> int:
        return len(self.users)

    @property
    def item_metadata_dimensions(self) -> pd.Series:
        columns = list(self._item_metadata.columns)
        columns.remove(self._item_col)
        return pd.Series(columns)

    @property
    def number_of_items(self) -> int:
        return len(self.items)

    def _score_columns(self, score_col: str) -> list:
        """The user, item and score columns; ValueError naming the setting of the first one the
        scores lack, and the columns they hold."""
        frame = self._user_item_engagement_scores
        settings = {"user_col": self._user_col, "item_col": self._item_col,
                    "recommendation_score_col": self._recommendation_score_col,
                    "engagement_score_col": self._engagement_score_col}
        wanted = [self._user_col, self._item_col, score_col]
        for name in wanted:
            if name not in frame.columns:
                setting = next(key for key, value in settings.items() if value == name)
                raise ValueError(f"{setting}: the column {name!r} is not among the columns of the user-item scores "
                                 f"({', '.join(repr(column) for column in frame.columns)})")
        return wanted

    def _scores(self, score_col: str) -> pd.DataFrame:
        return self._user_item_engagement_scores[self._score_columns(score_col)]

    def _scores_for(self, score_col: str, user: Any) -> pd.DataFrame:
        frame = self._user_item_engagement_scores
        return frame[frame[self._user_col] == user][self._score_columns(score_col)]

    def item_metadata_for(self, item: str) -> pd.Series:
        try:
            metadata = self._item_metadata
            rows = metadata[metadata[self._item_col] == item].drop(columns=[self._item_col])
            return rows.iloc[0]
        except Exception as error:
            raise ValueError(f"Unable to find item {item}") from error
