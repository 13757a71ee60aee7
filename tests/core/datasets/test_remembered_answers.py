"""What a pandas dataset remembers of its answers is its own, and goes with it."""

import gc
import weakref

import pandas as pd
import pytest

from ovix_vantrel.core.datasets import DatasetSegment
from ovix_vantrel.core.datasets.pandas import BiasPandasDataset, SimplePandasDataset

from .conftest import FEATURES, by_split, roles


def _dataset(which, parts):
    if which == "simple":
        return SimplePandasDataset(**by_split(parts), feature_names=FEATURES, categorical_features=["city"],
                                   continuous_features=["age"], **roles())
    return BiasPandasDataset(**by_split(parts, protected="sex"), protected_name="sex",
                             col={"features_col": FEATURES, "cat_col": ["city"], "cont_col": ["age"]}, **roles())


def _values(series):
    return [None if pd.isna(value) else value for value in series]


def _answers(dataset):
    """The remembered look-ups a scan makes, each asked twice."""
    names = ["age", "city", "label"] + (["sex"] if isinstance(dataset, BiasPandasDataset) else [])
    answers = []
    for _ in range(2):
        answers.append((
            [_values(dataset.get_segment_data(name)) for name in names],
            [_values(dataset.get_segment_data(name, DatasetSegment.TRAINING, "`city` == 'Nice'")) for name in names],
            dataset.feature_validation("city", mask="`age` > 30").tolist(),
            dataset.filter_count("`city` == 'Nice'"),
            dataset.filter_count("`city` == 'Nice'", DatasetSegment.VALIDATION),
        ))
    return answers


@pytest.mark.parametrize("which", ["simple", "bias"])
def test_datasets_with_the_same_columns_answer_each_from_their_own_rows(which, parts):
    first = _dataset(which, parts)
    train, valid, test = (frame.copy() for frame in parts)
    train["city"] = ["Lyon", "Nice", "Nice"]
    valid["age"] = [20.0, 55.0]
    second = _dataset(which, (train, valid, test))

    first_answers, second_answers = _answers(first), _answers(second)

    assert first_answers[0] == first_answers[1] and second_answers[0] == second_answers[1]
    assert first_answers[0] == _answers(_dataset(which, parts))[0]
    assert first_answers[0][:2] != second_answers[0][:2]
    assert first_answers[0][2] == ["Lyon"] and second_answers[0][2] == ["Nice"]
    assert first_answers[0][3:] == (3, 1) and second_answers[0][3:] == (3, 1)
    assert first_answers[0][1][1] == ["Nice", "Nice"] and second_answers[0][1][1] == ["Nice", "Nice"]


@pytest.mark.parametrize("which", ["simple", "bias"])
def test_a_dataset_its_owner_dropped_is_freed_with_what_it_remembered(which, parts):
    dataset = _dataset(which, parts)
    kept = weakref.ref(dataset)
    _answers(dataset)
    column = weakref.ref(dataset.get_segment_data("age", DatasetSegment.TRAINING, "`city` == 'Nice'"))

    del dataset
    gc.collect()

    assert kept() is None
    assert column() is None


def test_new_rows_of_a_prediction_cache_clear_only_its_own_slices(parts):
    datasets = [_dataset("simple", parts) for _ in range(2)]
    frames = [pd.DataFrame({"city": ["Nice", "Lyon"], "label": [0, 1], "p": [7, 8]}),
              pd.DataFrame({"city": ["Lyon", "Lyon"], "label": [1, 1], "p": [5, 6]})]
    for dataset, frame in zip(datasets, frames):
        dataset.cache_predictions(frame, "p", "")
    caches = [dataset.get_predictions_cache() for dataset in datasets]
    assert [cache.get_predicted("`city` == 'Lyon'").tolist() for cache in caches] == [[8], [5, 6]]

    datasets[0].cache_predictions(frames[1].assign(p=[1, 2]), "p", "")

    assert [cache.get_predicted("`city` == 'Lyon'").tolist() for cache in caches] == [[1, 2], [5, 6]]
