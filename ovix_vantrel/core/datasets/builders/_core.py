"""The feature-role lists of the dataset builders: the last role setter called wins, and the
categorical and continuous setters give every other feature without a role the opposite role."""

from __future__ import annotations

from typing import Any, Iterable, List, Optional

from ovix_vantrel.core.datasets.utils import ensure_mutual_exclusion


class FeatureRolesMixin:
    """Role setters over the fields feature_names, categorical_features, continuous_features,
    id_features and date_features; ``role_error`` is the exception a name outside the features raises."""

    role_error: type = ValueError
    feature_names: List[Any]
    categorical_features: List[Any]
    continuous_features: List[Any]
    id_features: List[Any]
    date_features: List[Any]

    def _check_feature_names(self, names: Iterable[Any]) -> None:
        missing = set(names) - set(self.feature_names)
        if missing:
            raise self.role_error(f"The features {missing} are not in the set")

    @staticmethod
    def _refill(target: List[Any], names: Iterable[Any]) -> None:
        target.clear()
        target.extend(names)

    def _complement(self, *role_lists: List[Any]) -> List[Any]:
        taken = set().union(*(set(names) for names in role_lists))
        return list(set(self.feature_names) - taken)

    def _assign_role(self, role: List[Any], names: Iterable[Any], others: List[List[Any]], rest: Optional[List[Any]] = None):
        """Give ``names`` the role ``role``; ``rest``, if given, becomes every feature left without a role."""
        self._check_feature_names(names)
        self._refill(role, names)
        ensure_mutual_exclusion(role, others)
        if rest is not None:
            self._refill(rest, self._complement(role, self.id_features, self.date_features))
        return self

    def add_continuous_features(self, continuous_features: Iterable[str]):
        return self._assign_role(
            self.continuous_features,
            set(continuous_features),
            [self.categorical_features, self.id_features, self.date_features],
            rest=self.categorical_features,
        )

    def add_id_features(self, id_features: Iterable[str]):
        return self._assign_role(
            self.id_features, list(id_features), [self.continuous_features, self.categorical_features, self.date_features]
        )

    def add_date_features(self, date_features: Iterable[str]):
        return self._assign_role(
            self.date_features, list(date_features), [self.continuous_features, self.categorical_features, self.id_features]
        )

    def set_categorical_target(self):
        self.target_categorical = True
        return self

    def set_continuous_target(self):
        self.target_categorical = False
        return self
