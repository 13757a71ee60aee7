"""Data profiles and summary histograms, computed and stored once per dataset checksum."""

import logging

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
