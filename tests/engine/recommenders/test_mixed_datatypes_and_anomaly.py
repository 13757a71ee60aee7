"""Mixed-datatype probes on a sample of the table, and the mined-rule recommender's guard."""

from __future__ import annotations

import logging
import uuid

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.engine.entities.scanner import DataframeState
from ovix_vantrel.engine.implementations.test_recommenders.anomaly_detection_test_recommender import (
    AnomalyDetectionTestRecommender,
)
from ovix_vantrel.engine.implementations.test_recommenders.mixed_datatype_test_recommender import (
    MixedDatatypesTestRecommender,
)

METRICS = ["check_valid_uuid", "check_mixed_numbers_characters", "check_unique_integers",
           "check_mixed_capitalisation", "different_separators_count", "check_utf_8_encoding",
           "check_unique_emails"]


@pytest.fixture
def mixed_pool(kit):
    templates = [kit.template(metric, kit.Category.MIXED_DATATYPES,
                              parameters={"dataset": None, "metric_filter": [metric]}, metadata={"x": 1})
                 for metric in METRICS]
    templates.append(kit.template("date_formats", kit.Category.MIXED_DATATYPES, feature_type=["datetime"],
                                  parameters={"dataset": None, "metric_filter": []}))
    return kit.Pool(templates)


def picked(kit, pool, frame):
    state = kit.state(frame, "table")
    tests = MixedDatatypesTestRecommender(pool).recommend(state)
    assert all(test.parameters["dataset"] == state.object_id for test in tests)
    assert all(list(test.metadata) == ["parameters"] for test in tests)
    return [(test.name, test.parameters["features"]) for test in tests]


def test_worked_example_in_probe_order(kit, mixed_pool):
    frame = pd.DataFrame({"id": [str(uuid.uuid5(uuid.NAMESPACE_DNS, name)) for name in "abc"],
                          "code": ["GB", "FR", "GB"], "amount": [1.5, 2.5, 3.5]})
    assert picked(kit, mixed_pool, frame) == [
        ("check_valid_uuid", ["id"]),
        # Distinct amounts are no identifiers; a column named id is one.
        ("check_unique_integers", ["id"]),
        ("check_mixed_capitalisation", ["id", "code"]),
        ("different_separators_count", ["id"]),
        ("check_utf_8_encoding", ["id", "code"]),
    ]


@pytest.mark.parametrize("values, is_candidate", [
    (["Paris", "Lyons"], False),  # a letter s is no separator
    (["a b", "c d"], True),       # whitespace is
    (["a\\b", "c\\d"], True),     # a backslash is
    (["2024-01-01", "a;b"], True),
])
def test_separator_probe(kit, mixed_pool, values, is_candidate):
    frame = pd.DataFrame({"text": values, "n": [1, 1]})
    names = [name for name, _ in picked(kit, mixed_pool, frame)]
    assert ("different_separators_count" in names) is is_candidate


@pytest.mark.parametrize("values, expected", [
    (["2024-01-05", "2024-02-07"], "date_formats"),
    (["12", "7"], "check_mixed_numbers_characters"),
    (["ann@example.org", "bob@example.org\n"], "check_unique_emails"),
])
def test_value_kind_probes(kit, mixed_pool, values, expected):
    frame = pd.DataFrame({"column": values})
    assert (expected, ["column"]) in picked(kit, mixed_pool, frame)


@pytest.mark.parametrize("label, values, is_candidate", [
    ("rooms", [3, 1, 2], True),                      # distinct whole numbers
    ("rooms", [3, 1, 3], False),                     # a repeated value
    ("price", [250_000.5, 199_000.0, 310_250.25], False),
    ("area", [81.0, 120.0, 95.0], False),            # whole, yet held as measurements
    ("review", ["bright and calm", "too small", "near the station"], False),
    ("customerId", ["C1", "C2", "C3"], True),
    ("house_ID", [1.0, 2.0, 3.0], True),             # an id column read with a gap is float
    ("paid", [True, False], False),
])
def test_unique_integers_probe_takes_identifier_like_columns_only(kit, mixed_pool, label, values, is_candidate):
    frame = pd.DataFrame({label: values})
    assert (("check_unique_integers", [label]) in picked(kit, mixed_pool, frame)) is is_candidate


@pytest.mark.parametrize("values", [
    pd.Series([True, False, None, True], dtype=object),
    pd.Series([3, 4.5, None, 7], dtype=object),
], ids=["truth values with gaps", "numbers with gaps"])
def test_objects_without_text_get_no_text_check(kit, mixed_pool, values):
    frame = pd.DataFrame({"held": values, "amount": [1.5, 2.5, 3.5, 1.0]})
    assert not [name for name, features in picked(kit, mixed_pool, frame) if "held" in features]


def test_probes_on_columns_without_rows(kit, mixed_pool):
    frame = pd.DataFrame({"text": pd.Series([], dtype=object), "n": pd.Series([], dtype=int)})
    assert [name for name, _ in picked(kit, mixed_pool, frame)] == [
        "check_valid_uuid", "check_mixed_numbers_characters", "check_unique_integers",
        "check_mixed_capitalisation", "different_separators_count", "check_utf_8_encoding",
        "check_unique_emails"]


@pytest.mark.parametrize("rows, sampled", [(999, 999), (1000, 1000), (5000, 1000)])
def test_sample_is_bounded_and_repeatable(kit, rows, sampled):
    state = kit.state(pd.DataFrame({"v": np.arange(rows)}), "table")
    recommender = MixedDatatypesTestRecommender(kit.Pool([]))
    first, second = recommender._get_sample(state), recommender._get_sample(state)
    assert len(first) == sampled and first.index.is_unique
    assert first.index.equals(second.index)


def test_a_template_without_metric_filter_fails_the_call(kit):
    pool = kit.Pool([kit.template("broken", kit.Category.MIXED_DATATYPES, parameters={"dataset": None})])
    with pytest.raises(KeyError):
        MixedDatatypesTestRecommender(pool).recommend(kit.state(pd.DataFrame({"t": ["x"]}), "table"))


class UnreadableState(DataframeState):
    @property
    def dataframe(self):
        raise OSError("table unreadable")


def test_anomaly_recommender_logs_one_error_and_recommends_nothing(kit, caplog):
    state = UnreadableState(line_no=1, value=pd.DataFrame({"a": [1]}), names={"events"})
    with caplog.at_level(logging.ERROR):
        assert AnomalyDetectionTestRecommender(kit.Pool([])).recommend(state) == []
    (record,) = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert record.getMessage().startswith("Error ")
    assert record.getMessage().endswith(" while finding recommendations for {'events'}. "
                                        "No recommendations obtained.")


def test_anomaly_recommender_ignores_models(kit, caplog):
    assert AnomalyDetectionTestRecommender(kit.Pool([])).recommend(kit.model()) == []
    assert not caplog.records


def _household(rows=1200):
    rng = np.random.default_rng(0)
    relationship = rng.choice(["Husband", "Wife", "Own-child"], rows, p=[0.5, 0.3, 0.2])
    sex = np.where(relationship == "Husband", "Male",
                   np.where(relationship == "Wife", "Female", rng.choice(["Male", "Female"], rows)))
    return pd.DataFrame({"relationship": relationship, "sex": sex, "hours": rng.integers(20, 60, rows)})


def _mined(kit, state):
    return [(test.parameters["rule_logic"], test.metadata.get("LLM Validated"))
            for test in AnomalyDetectionTestRecommender(kit.Pool([])).recommend(state)]


@pytest.mark.parametrize("reply", [
    '{"rule_evaluations": "all valid"}',
    '{"rule_evaluations": ["valid", 3, null]}',
    '{"rule_evaluations": [{"rule id": "r1", "evaluation": "valid"}, "valid"]}',
    '{"rule_evaluations": {"r1": "valid"}}',
])
def test_a_malformed_llm_reply_leaves_the_mined_tests_as_mined(kit, monkeypatch, caplog, reply):
    from langchain_core.language_models.fake_chat_models import FakeListChatModel

    from ovix_vantrel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm import (
        ChatGPT4oLLM,
        LLMProvider,
    )

    state = kit.state(_household(), "people")
    monkeypatch.setenv("OVIX_LLM_ENABLED", "0")
    without_llm = _mined(kit, state)
    # With the agents off no model judged the rules: unjudged, not rejected.
    assert len(without_llm) == 2 and all(verdict is None for _, verdict in without_llm)

    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")
    monkeypatch.delenv("GOOGLE_API_KEY", raising=False)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test-0123456789abcdef")
    LLMProvider.reset()
    try:
        model = LLMProvider.get_instance()
        assert isinstance(model, ChatGPT4oLLM)
        model.chat_model = FakeListChatModel(responses=[reply])
        with caplog.at_level(logging.INFO):
            with_llm = _mined(kit, state)
    finally:
        LLMProvider.reset()
    assert sorted(logic for logic, _ in with_llm) == sorted(logic for logic, _ in without_llm)
    # A reply that cannot be read judges nothing: the mined tests stay, unjudged rather than rejected.
    assert all(verdict is None for _, verdict in with_llm)
    assert "the model's rule evaluations are not a list of objects" in caplog.text
    assert "No recommendations obtained" not in caplog.text
