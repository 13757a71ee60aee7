"""Mixed-datatype tests: probes over a fixed sample of a scanned table pick the columns
that show a property (dates, UUIDs, numbers held as text, distinct values, one letter case,
separators, text, e-mail addresses) and bind the templates that check it."""

from __future__ import annotations

import uuid
import warnings
from typing import TYPE_CHECKING, Hashable, Iterator

import numpy as np
import pandas as pd
from pandas.api.types import is_bool_dtype, is_integer_dtype

from ovix_vantrel.engine.entities.scanner import AbstractDataState
from ovix_vantrel.engine.entities.test_config import Category, FeatureType
from ovix_vantrel.engine.implementations.test_recommenders._binding import holds_fitted_attribute
from ovix_vantrel.engine.implementations.test_recommenders._column_kinds import is_position_array, name_words
from ovix_vantrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner import State
    from ovix_vantrel.engine.entities.test_config.entity_test import EntityTest

# Hyphen, underscore, full stop, colon, bar, slash, backslash, semicolon, comma, whitespace.
SEPARATOR_PATTERN = r"[-_.:|/\\;,\s]"
EMAIL_PATTERN = r"^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+$"


def _holds_text(column: pd.Series) -> bool:
    # Python's truth values or numbers with gaps are held as objects too, yet no text check means
    # anything of them; bytes are text whose encoding is in question. A column without entries holds
    # whatever the checks ask of its entries.
    if column.dtype != "object":
        return False
    entries = column.tolist()
    return not entries or any(isinstance(entry, (str, bytes)) for entry in entries)


def _object_columns(sample: pd.DataFrame) -> Iterator[tuple[Hashable, pd.Series]]:
    """The columns of the sample that hold text."""
    for label, column in sample.items():
        if _holds_text(column):
            yield label, column


def _name_says_id(label: Hashable) -> bool:
    # "id", "house_id", "ID", "customerId", "id-2": a word of the name is "id".
    return any(word.lower() == "id" for word in name_words(label))


def _looks_like_identifier(label: Hashable, column: pd.Series) -> bool:
    """Whether the column may hold identifiers: distinct values that are whole numbers, or a name
    that says so. A price, an area or a review text is distinct in a sample without being one,
    and the check on distinct whole numbers only fails on them."""
    whole_numbers = is_integer_dtype(column.dtype) and not is_bool_dtype(column.dtype)
    if not (whole_numbers or _name_says_id(label)):
        return False
    try:
        return bool(column.is_unique)
    except TypeError:  # unhashable values cannot be compared for distinctness
        return False


def is_valid_uuid(value: object) -> bool:
    try:
        uuid.UUID(str(value))
    except (ValueError, TypeError):
        return False
    return True


class MixedDatatypesTestRecommender(BaseTestRecommender):
    input_state_type = AbstractDataState
    input_state_sample_size = 1000

    def recommend(self, state: AbstractDataState,
                  target_state: State | list[State] | None = None) -> list[EntityTest]:
        if holds_fitted_attribute(state) or is_position_array(state):
            return []
        sample = self._get_sample(state)
        probes = (self._recommend_datetime_tests, self._recommend_uuid_test,
                  self._recommend_tests_for_numerics, self._recommend_mixed_capitalisation_test,
                  self._recommend_separators_test, self._recommend_encodings_tests,
                  self._recommend_emails_tests)
        tests: list[EntityTest] = []
        for probe in probes:
            tests.extend(probe(state, sample))
        return tests

    def _get_sample(self, state: AbstractDataState, seed: int = 42) -> pd.DataFrame:
        frame = state.dataframe
        if len(frame) < self.input_state_sample_size:
            return frame
        # A generator made anew per call: the same frame always yields the same rows.
        return frame.sample(n=self.input_state_sample_size, replace=False,
                            random_state=np.random.default_rng(seed=seed))

    def _recommend_datetime_tests(self, state: AbstractDataState, sample: pd.DataFrame) -> list[EntityTest]:
        candidates = []
        with warnings.catch_warnings():
            # Format-guessing warnings say nothing about whether a column holds dates.
            warnings.simplefilter("ignore", UserWarning)
            for label, column in _object_columns(sample):
                converted = pd.to_datetime(column, errors="coerce")
                if not pd.isnull(converted).all():
                    candidates.append(label)
        if not candidates:
            return []
        return self._get_date_format_tests(state, candidates)

    def _recommend_tests_for_numerics(self, state: AbstractDataState, sample: pd.DataFrame) -> list[EntityTest]:
        numbers_as_text = []
        distinct_columns = []
        for label, column in sample.items():
            if _holds_text(column) and not pd.to_numeric(column, errors="coerce").isna().any():
                numbers_as_text.append(label)
            if _looks_like_identifier(label, column):
                distinct_columns.append(label)
        tests = []
        if numbers_as_text:
            tests.extend(self._bind_all("check_mixed_numbers_characters", state, numbers_as_text))
        if distinct_columns:
            tests.extend(self._bind_all("check_unique_integers", state, distinct_columns))
        return tests

    def _recommend_uuid_test(self, state: AbstractDataState, sample: pd.DataFrame) -> list[EntityTest]:
        candidates = [label for label, column in _object_columns(sample)
                      if column.apply(is_valid_uuid).all()]
        return self._bind_first("check_valid_uuid", state, candidates)

    def _recommend_mixed_capitalisation_test(self, state: AbstractDataState,
                                             sample: pd.DataFrame) -> list[EntityTest]:
        candidates = []
        for label, column in _object_columns(sample):
            try:
                if column.str.isupper().all() or column.str.islower().all():
                    candidates.append(label)
            except AttributeError:  # not a text column
                continue
        return self._bind_first("check_mixed_capitalisation", state, candidates)

    def _recommend_separators_test(self, state: AbstractDataState, sample: pd.DataFrame) -> list[EntityTest]:
        candidates = []
        for label, column in _object_columns(sample):
            try:
                if column.str.contains(SEPARATOR_PATTERN).all():
                    candidates.append(label)
            except AttributeError:
                continue
        return self._bind_first("different_separators_count", state, candidates)

    def _recommend_encodings_tests(self, state: AbstractDataState, sample: pd.DataFrame) -> list[EntityTest]:
        candidates = [label for label, _column in _object_columns(sample)]
        return self._bind_first("check_utf_8_encoding", state, candidates)

    def _recommend_emails_tests(self, state: AbstractDataState, sample: pd.DataFrame) -> list[EntityTest]:
        candidates = []
        for label, column in _object_columns(sample):
            try:
                if column.str.match(EMAIL_PATTERN, na=False).all():
                    candidates.append(label)
            except AttributeError:
                continue
        return self._bind_first("check_unique_emails", state, candidates)

    def _get_date_format_tests(self, state: AbstractDataState, features: list) -> list[EntityTest]:
        return [template.create_entity(state, list(features)) for template in self._templates()
                if FeatureType.DATETIME in template.feature_type]

    def _templates(self) -> list[EntityTest]:
        return self.test_pool_config.lookup_dict[Category.MIXED_DATATYPES]

    def _bind_all(self, metric: str, state: AbstractDataState, candidates: list) -> list[EntityTest]:
        if not candidates:
            return []
        return [template.create_entity(state, list(candidates)) for template in self._templates()
                if metric in template.parameters["metric_filter"]]

    def _bind_first(self, metric: str, state: AbstractDataState, candidates: list) -> list[EntityTest]:
        if not candidates:
            return []
        for template in self._templates():
            if metric in template.parameters["metric_filter"]:
                return [template.create_entity(state, list(candidates))]
        return []
