"""Data profiles and summary histograms, computed and stored once per dataset checksum."""

import logging

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core import charting
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.db.events import Events, add_global_handler, remove_global_handler
from ovix_vantrel.core.db.models import ChartSubmission, DataFeatureProfile


def _dataset(prediction=False, city="x"):
    frame = pd.DataFrame(
        {"id": [1, 2, 3, 4, 5, 6], "age": [20.0, 30.0, None, 40.0, 50.0, 60.0], "city": [city, "y", "x", "y", "x", "y"],
         "pred": [0, 1, 0, 1, 1, 0], "label": [0, 1, 0, 1, 0, 1]}
    )
    return SimpleDatasetBuilder.from_split_dataframes(
        training=frame if prediction else frame.drop(columns="pred"), target_feature="label",
        prediction_feature="pred" if prediction else None, id_features=["id"], cat_features=["city"],
    ).build()


@pytest.fixture
def events():
    seen = []

    def record(event, *args):
        if event in (Events.SUMMARY_CREATED, Events.DATA_PROFILE_CREATED):
            seen.append((event, args[0]))

    add_global_handler(record)
    yield seen
    remove_global_handler(record)


@pytest.mark.parametrize("prediction, columns", [(False, ["age", "city", "label"]), (True, ["age", "city", "label", "pred"])])
def test_summary_charts_features_target_and_prediction_once_per_checksum(db, events, caplog, prediction, columns):
    dataset = _dataset(prediction)
    summary = charting.generate_summary_histograms(dataset)
    assert list(summary) == columns and summary["city"] == dataset.histogram("city", 15)
    dataset.histogram = None  # data seen before is not charted again
    with caplog.at_level(logging.INFO, logger="ovix_vantrel.core.charting"):
        again = charting.generate_summary_histograms(dataset, bins=3)
    stored = db.query(ChartSubmission).one()
    assert again == stored.summary and stored.hash == dataset.overall_checksum
    assert "Histogram summary already created for this data." in caplog.messages
    assert [event for event, _ in events] == [Events.SUMMARY_CREATED] * 2 and events[1][1] is stored
    charting.generate_summary_histograms(_dataset(prediction, city="z"))
    assert db.query(ChartSubmission).count() == 2


def test_a_summary_stored_meanwhile_by_another_writer_is_reused(db, monkeypatch):
    dataset = _dataset()
    first = charting.generate_summary_histograms(dataset)
    # The look-up misses, as when another process stores the same data between look-up and insert.
    looked_up = []
    original = charting._stored_summary
    monkeypatch.setattr(charting, "_stored_summary", lambda s, h: looked_up.append(h) or (original(s, h) if len(looked_up) > 1 else None))
    assert charting.generate_summary_histograms(dataset) == first
    assert db.query(ChartSubmission).count() == 1
    assert charting.generate_summary_histograms(_dataset(city="w")) != first


@pytest.mark.parametrize("group_by", [None, "city"])
def test_data_profile_is_stored_once_with_its_conditions(db, events, caplog, group_by):
    dataset = _dataset()
    profile = dataset.generate_data_profile(group_by=group_by)
    charting.generate_data_profile(dataset, group_by=group_by)
    rows = db.query(DataFeatureProfile).order_by(DataFeatureProfile.id).all()
    assert [(r.feature, r.condition, r.type) for r in rows] == [
        (p.feature, p.condition, p.type.value) for p in profile.feature_profiles
    ]
    assert {r.hash for r in rows} == {dataset.overall_checksum}
    if group_by:
        assert any(r.condition for r in rows)
    dataset.generate_data_profile = None  # data seen before is not profiled again
    with caplog.at_level(logging.INFO, logger="ovix_vantrel.core.charting"):
        charting.generate_data_profile(dataset)
    assert "Data Profile already created for dataset" in caplog.messages
    assert db.query(DataFeatureProfile).count() == len(rows) and len(events) == len(rows)


@pytest.mark.parametrize(
    "index, use_int_bins, text",
    [
        (pd.Interval(0, 1), True, "0"),
        (pd.Interval(1, 2), True, "2"),
        (pd.Interval(0.123, 1.0), False, "0.12"),
        (pd.Interval(2.5, 3.0), False, "2.5"),
        (pd.Interval(2.0, 3.0), False, "2.0"),
        (pd.Interval(4, 5), False, "4"),
        (5, False, "5"),
        ("a", True, "a"),
    ],
)
def test_str_index(index, use_int_bins, text):
    assert charting.str_index(index, use_int_bins) == text


def _every_kind_of_column(rows: int, seed: int) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    normal = rng.normal(size=rows)
    return pd.DataFrame({
        "missing and infinite": np.where(rng.random(rows) < 0.1, np.nan, np.where(rng.random(rows) < 0.01, np.inf, normal)),
        "wide integers": rng.integers(-10**6, 10**6, rows),
        "few integers": rng.integers(-3, 4, rows).astype(np.int8),
        "100 whole floats": (np.arange(rows) % 100).astype(float),
        "101 whole floats": (np.arange(rows) % 101).astype(float),
        "huge integers": 2**60 + rng.integers(0, 40, rows) * 2**20,
        "unsigned": np.uint64(2**63) + rng.integers(0, 30, rows).astype(np.uint64),
        "flag": rng.random(rows) < 0.3,
        "category": pd.Categorical(rng.choice(["a", "b", None], rows)),
        "text": rng.choice(["x", "yy", None, "z z"], rows).astype(object),
        "all missing": np.full(rows, np.nan),
        "all missing text": pd.Series([None] * rows, dtype=object),
        "constant": np.full(rows, 3.25),
        "signed zeros": np.where(rng.random(rows) < 0.5, -0.0, 0.0),
        "float32": normal.astype(np.float32),
        "nullable integers": pd.array(np.where(rng.random(rows) < 0.2, None, rng.integers(0, 5, rows)), dtype="Int64"),
        "nullable floats": pd.array(np.where(rng.random(rows) < 0.2, None, normal), dtype="Float64"),
        "numbers as objects": pd.Series(rng.integers(0, 9, rows).tolist(), dtype=object),
        "tiny range": 1.0 + rng.integers(0, 3, rows) * 1e-9,
        "huge range": normal * 1e300,
        "far from zero": normal + 12345.678,
        3: rng.exponential(size=rows),
        "naïve.label [x]": rng.integers(0, 200, rows).astype(float),
        "label": rng.integers(0, 2, rows),
    })


def _histogram_by_pandas(column: pd.Series, bins: int = 15) -> list:
    """A numeric column's histogram the plain pandas way: a bin per value for at most 100 whole
    values, else equal-width bins of ``cut`` over the finite values."""
    values = pd.Series(column.to_numpy(dtype=np.float64, na_value=np.nan))
    finite = values[np.isfinite(values)]
    if finite.empty:
        return [[], []]
    distinct = column[np.isfinite(values).to_numpy()].nunique()
    by_value = bool((np.floor(finite) == finite).all()) and distinct <= 100
    counted = pd.cut(finite, bins=distinct if by_value else bins, include_lowest=True).value_counts(sort=False)
    labels = [str(round(i.left + (i.right - i.left) / 2)) if by_value else str(round(i.left, 2)) for i in counted.index]
    return [labels, counted.tolist()]


def test_a_new_snapshot_stores_the_histogram_of_every_column_of_both_datasets(db, project):
    # Enough rows for the columns to be summarised on several threads.
    rows = 24_000
    frames = [_every_kind_of_column(rows, seed) for seed in (1, 2)]
    base, comparison = (SimpleDatasetBuilder.datasets(training_features=frame, label="label", name=name,
                                                      register_creation=False)
                        for frame, name in zip(frames, ("base", "comparison")))
    project.snapshots.create(name="every kind", dataset=base, comparison_dataset=comparison, model=None)
    for dataset, frame in zip((base, comparison), frames):
        stored = db.query(ChartSubmission).filter_by(hash=dataset.overall_checksum).one().summary
        assert list(stored) == [str(name) for name in frame.columns]
        for name in frame.columns:
            expected = dataset.histogram(name, 15)
            assert stored[str(name)] == [list(part) for part in expected], name
            held = dataset.get_segment_data(name)
            if pd.api.types.is_numeric_dtype(held) and not isinstance(held.dtype, pd.CategoricalDtype):
                assert expected == _histogram_by_pandas(held), name


def test_a_column_too_narrow_for_distinct_bin_edges_is_summarised_over_the_edges_that_exist(db, project):
    # Integers near 2**60 lie 256 apart as floats: 2,000 steps give fewer distinct edges than 15 bins need.
    rng = np.random.default_rng(3)
    rows = 3_000
    frame = pd.DataFrame({"near 2**60": 2**60 + rng.integers(0, 2_000, rows), "label": rng.integers(0, 2, rows)})
    dataset = SimpleDatasetBuilder.datasets(training_features=frame, label="label", name="narrow",
                                            register_creation=False)
    project.snapshots.create(name="narrow", dataset=dataset, comparison_dataset=dataset, model=None)
    labels, counts = db.query(ChartSubmission).filter_by(hash=dataset.overall_checksum).one().summary["near 2**60"]
    by_pandas = pd.cut(frame["near 2**60"].astype(float), bins=15, include_lowest=True, duplicates="drop")
    assert counts == by_pandas.value_counts(sort=False).tolist()
    assert sum(counts) == rows and len(labels) == len(counts) < 15


def _users_dataset(seed, shift=0.0):
    rng = np.random.default_rng(seed)
    rows = 300
    frame = pd.DataFrame({
        "word": rng.choice(np.array(["a", "b", "c\u00e9", None], dtype=object), rows),
        "kind": pd.Categorical(rng.choice(["p", "q"], rows)),
        "member": rng.random(rows) < 0.5,
        "when": pd.Timestamp("2024-03-01") + pd.to_timedelta(rng.integers(0, 90, rows), unit="D"),
        "amount": np.where(rng.random(rows) < 0.1, np.nan, rng.normal(5 + shift, 2, rows)),
        "count": rng.integers(0, 7, rows),
        "label": rng.integers(0, 2, rows),
    })
    return SimpleDatasetBuilder.datasets(training_features=frame, label="label", date_col=["when"],
                                         register_creation=False)


@pytest.mark.parametrize("stored_before", ["nothing", "the base", "the same data"])
def test_summaries_of_a_snapshot_are_those_of_each_column(db, stored_before):
    import types

    from ovix_vantrel.core.db import handlers

    base = _users_dataset(1)
    comparison = _users_dataset(1) if stored_before == "the same data" else _users_dataset(2, shift=3.0)
    if stored_before == "the base":
        charting.generate_summary_histograms(base)
    handlers.record_distributions(types.SimpleNamespace(dataset=base, comparison_dataset=comparison))
    for dataset in (base, comparison):
        stored = db.query(ChartSubmission).filter_by(hash=dataset.overall_checksum).one()
        names = [name for name in (*dataset.all_feature_names, dataset.target_name) if name != "when"]
        assert stored.summary == {name: dataset.histogram(name, 15) for name in names}
    assert db.query(ChartSubmission).count() == (1 if stored_before == "the same data" else 2)


@pytest.mark.parametrize("late_rows", [[], [5_000], [4_095, 4_096, 40_000], [59_999]])
def test_text_labels_that_first_appear_far_down_the_column_keep_their_place(late_rows):
    from ovix_vantrel.core.datasets.pandas.base_pandas_dataset import summary_histograms

    rng = np.random.default_rng(4)
    rows = 60_000
    text = rng.choice(np.array(["x", "y", None], dtype=object), rows)
    for number, row in enumerate(late_rows):
        text[row] = f"late {number}"
    frame = pd.DataFrame({"text": text, "label": rng.integers(0, 2, rows)})
    dataset = SimpleDatasetBuilder.datasets(training_features=frame, label="label", register_creation=False)
    counted = frame["text"].value_counts(sort=False)
    assert summary_histograms(dataset, ["text"])["text"] == [counted.index.tolist(), counted.tolist()]
