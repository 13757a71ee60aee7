"""The part of the tabular dataset interface that every back end answers from the same fields.

A back end's dataset sets ``_overall_checksum``, ``_checksum``, ``_history``, ``_id``, ``_name``, the
role lists ``_categorical_features``, ``_continuous_features``, ``_id_features`` and
``_date_features``, ``_target_name``, ``_prediction_name`` and the two categorical flags, and supplies
``_assign_role``, which gives the new list of one role and the remainder for the other.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence, Tuple

from ovix_vantrel.core.datasets.dataprofile import FeatureType


def checked_roles(
    feature_names: Sequence[str],
    categorical_features: Sequence[str],
    continuous_features: Sequence[str],
    date_features: Sequence[str],
    id_features: Sequence[str],
    wording: Sequence[str],
) -> Tuple[List[str], List[str]]:
    """The categorical and continuous lists once every role names a feature; id and date roles win.

    ``wording`` holds a back end's own messages, as its users know them: for a categorical,
    continuous, date and id name outside the features, then for names both categorical and continuous.
    """
    feature_set = set(feature_names)
    for names, message in zip((categorical_features, continuous_features, date_features, id_features), wording):
        for afeature in dict.fromkeys(names):
            if afeature not in feature_set:
                raise ValueError(message.format(afeature))
    continuous_set = set(continuous_features)
    both = [f for f in dict.fromkeys(categorical_features) if f in continuous_set]
    if both:
        raise ValueError(wording[4].format(both))
    id_or_date = set(id_features) | set(date_features)
    categorical = [f for f in dict.fromkeys(categorical_features) if f not in id_or_date]
    continuous = [f for f in dict.fromkeys(continuous_features) if f not in id_or_date]
    return categorical, continuous


class DatasetFieldsMixin:
    # ------------------------------------------------------------------ identity

    @property
    def overall_checksum(self) -> str:
        return self._overall_checksum

    @property
    def checksum(self) -> Dict[str, str]:
        return self._checksum

    @property
    def history(self) -> List[Tuple[str, str, dict]]:
        return self._history

    @property
    def id(self) -> str:
        return self._id

    @property
    def name(self) -> Optional[str]:
        return self._name

    @property
    def number_of_id_features(self) -> int:
        return len(self._id_features)

    @property
    def number_of_date_features(self) -> int:
        return len(self._date_features)

    # ------------------------------------------------------------------ roles

    @property
    def categorical_features(self) -> Tuple[str, ...]:
        return tuple(self._categorical_features)

    @categorical_features.setter
    def categorical_features(self, value: Sequence[str]):
        self._categorical_features, self._continuous_features = self._assign_role(value)

    @property
    def continuous_features(self) -> Tuple[str, ...]:
        return tuple(self._continuous_features)

    @continuous_features.setter
    def continuous_features(self, value: Sequence[str]):
        self._continuous_features, self._categorical_features = self._assign_role(value)

    def _assign_role(self, value: Sequence[str]) -> Tuple[List[str], List[str]]:
        raise NotImplementedError

    @property
    def target_name(self) -> str:
        return self._target_name

    @property
    def prediction_name(self) -> Optional[str]:
        return self._prediction_name

    @property
    def has_predictions(self) -> bool:
        return self._prediction_name is not None

    @property
    def target_categorical(self) -> bool:
        return self.is_target_categorical()

    @property
    def prediction_categorical(self) -> bool:
        return self._prediction_categorical if self.has_predictions else self.target_categorical

    def is_target_categorical(self) -> bool:
        return self._target_categorical

    def is_target_continuous(self) -> bool:
        return not self._target_categorical

    def is_categorical_feature(self, afeature: str) -> bool:
        return afeature in self._categorical_features

    def is_continuous_feature(self, afeature: str) -> bool:
        return afeature in self._continuous_features

    def is_id_feature(self, afeature: str) -> bool:
        return afeature in self._id_features

    def is_date_feature(self, afeature: str) -> bool:
        return afeature in self._date_features

    def _profile_type(self, name: str) -> FeatureType:
        """How a column is profiled: the target and the prediction by their kind, a feature by its role."""
        if name == self._target_name:
            return FeatureType.Categorical if self._target_categorical else FeatureType.Continuous
        if name == self._prediction_name:
            return FeatureType.Categorical if self._prediction_categorical else FeatureType.Continuous
        if self.is_categorical_feature(name):
            return FeatureType.Categorical
        if self.is_continuous_feature(name):
            return FeatureType.Continuous
        if self.is_id_feature(name):
            return FeatureType.ID
        return FeatureType.Date

    def _derived_fields(self, condition: str) -> Dict[str, Any]:
        """The constructor arguments a dataset of the rows that meet ``condition`` carries over: every
        feature with its role, the history, the target and a name that records the condition."""
        return dict(
            feature_names=list(self._feature_names),
            # The roles as held, with the role of a column that is no feature (a Spark dataset's predictions).
            categorical_features=tuple(self._categorical_features),
            continuous_features=tuple(self._continuous_features),
            date_features=self.date_feature_names,
            id_features=self.id_feature_names,
            history=self.history,
            target_name=self.target_name,
            name=f"{self.name}|{condition}",
            target_categorical=self.target_categorical,
        )

    def _checked_ids(self, ids: Optional[Sequence[str]]) -> Tuple[str, ...]:
        id_names = self.id_feature_names
        ids = id_names if ids is None else tuple(ids)
        for entry in ids:
            if entry not in id_names:
                raise ValueError(f"{entry} is not a valid id feature.")
        return ids
