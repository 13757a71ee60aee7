"""The census table with planted faults: each test finds what was planted and its interpreter says so;
a scanned census frame gets data-pattern tests recommended by the engine."""

import json
import sys
import textwrap
import types
import numpy as np
import pandas as pd
import pytest
from langchain_core.language_models.chat_models import SimpleChatModel

from ovix_vantrel.core.utils import _get_sample_data_path, load_sample
from ovix_vantrel.engine.anomaly_detection.detectors import (
    DateRangeTest, DominantTypeTest, IQRTest, MADTest, MahalanobisFeatureDetector, TypeCheckTest, ZScoreTest)
from ovix_vantrel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm import ChatGPT4oLLM, LLMProvider
from ovix_vantrel.engine.anomaly_detection.detectors.univariate_tests import MissingValuesTest
from ovix_vantrel.engine.anomaly_detection.interpreters import (
    DateRangeInterpreter, MultivariateFeatureAnomalyInterpreter, RuleInterpreter, TypeDominanceInterpreter,
    UnivariateThresholdInterpreter)
from ovix_vantrel.engine.anomaly_detection.interpreters.interpreters import MissingValuesInterpreter
from ovix_vantrel.engine.implementations.ovix_tests.python.data_patterns_logic import PandasLogicTest
from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner
from ovix_vantrel.engine.implementations.test_recommenders.anomaly_detection_test_recommender import (
    AnomalyDetectionTestRecommender)

CENSUS = _get_sample_data_path() / "adult.csv"

PLANTED_AGES = {101: 240, 202: 310}


@pytest.fixture(scope="module")
def census():
    frame = load_sample("adult").head(3000)
    labels = frame.index
    for position, age in PLANTED_AGES.items():
        frame.loc[labels[position], "age"] = age
    rng = np.random.default_rng(0)
    frame["interviewed"] = pd.Timestamp("2010-06-01") + pd.to_timedelta(rng.integers(0, 365, len(frame)), unit="D")
    frame.loc[labels[7], "interviewed"] = pd.Timestamp("1890-01-01")
    mixed = frame["education-num"].astype(object)
    mixed.iloc[[3, 30, 300]] = ["ten", "nine", "thirteen"]
    frame["education-num"] = mixed
    frame.loc[labels[[5, 6]], "hours-per-week"] = np.nan
    return frame


@pytest.mark.parametrize("test", [IQRTest(), MADTest(), ZScoreTest()])
def test_outlier_tests_find_the_planted_ages(census, test):
    results = test.run_test(census)
    found = results["age"]
    assert {census.index[p] for p in PLANTED_AGES} <= set(found["outlier_indices"])
    interpretations, summary = UnivariateThresholdInterpreter(census).interpret(results)
    text = dict(zip(results, (t for _, t in interpretations)))["age"]
    assert text.startswith(f"{found['outlier_count']} outliers detected in column 'age' using {found['test']}.")
    assert set(PLANTED_AGES.values()) <= set(summary["age"]["outlier_values"])


def test_type_tests_find_the_mixed_column(census):
    checked = TypeCheckTest().run_test(census)["education-num"]
    assert checked["is_mixed_type"] and checked["unique_types"] == ["int", "str"]
    assert checked["mixed_percentage"] == pytest.approx(3 / len(census))
    dominant = DominantTypeTest(mostly_threshold=0.99).run_test(census)
    interpretations, _ = TypeDominanceInterpreter(census).interpret(dominant, mostly_threshold=0.99)
    assert (True, f"Column 'education-num' has a dominant type 'int', representing "
                  f"{100 * (len(census) - 3) / len(census):.2f}% of the data.") in interpretations


def test_date_and_missing_value_tests(census):
    dates = DateRangeTest().run_test(census)
    assert dates["interviewed"]["outlier_indices"] == [census.index[7]]
    (decision, text), = DateRangeInterpreter().interpret(dates)[0]
    assert decision and text.startswith("1 date outliers detected in column 'interviewed' outside the range of ")
    missing = MissingValuesTest().run_test(census)
    interpretations, _ = MissingValuesInterpreter(census).interpret(missing)
    assert (False, "Column 'hours-per-week' has 2 missing values.") in interpretations


def test_feature_detector_finds_the_planted_rows(census):
    numeric = census[["age", "fnlwgt", "capital-gain"]]
    results = MahalanobisFeatureDetector().run_test(numeric)
    assert set(PLANTED_AGES) <= set(results["age"]["outlier_indices"])
    interpretations, analysis = MultivariateFeatureAnomalyInterpreter(numeric).interpret(results)
    assert analysis["age"]["outlier_values"][-1] == (310,)
    assert interpretations[0].endswith(", (310,)].")


class VerdictModel(SimpleChatModel):
    """A fake chat model that calls every listed rule valid."""

    @property
    def _llm_type(self) -> str:
        return "verdict-fake"

    def _call(self, messages, stop=None, run_manager=None, **kwargs):
        ids = [line.strip().split(":")[0][len("Rule "):] for line in messages[-1].content.splitlines()
               if line.strip().startswith("Rule ")]
        return json.dumps({"rule_evaluations": [{"rule id": i, "evaluation": "valid"} for i in ids]})


def _household_rules(frame):
    """Rules as the mining library reports them, measured on the frame."""
    feature = types.SimpleNamespace
    husband = frame["relationship"] == "Husband"
    rules = []
    for sex in ("Male", "Female"):
        holds = frame["sex"] == sex
        support = float((husband & holds).mean())
        confidence = float((husband & holds).sum() / husband.sum())
        rules.append(feature(antecedent=[feature(name="relationship", dtype="cat", categories=["Husband"])],
                             consequent=[feature(name="sex", dtype="cat", categories=[sex])],
                             support=support, confidence=confidence, fitness=confidence))
    return rules


@pytest.fixture
def stand_in_rule_mining(monkeypatch):
    """Rule mining is built separately; this hands the interpreter real rules measured on the table."""
    engine = types.ModuleType("wrapper_classes")

    class RuleEngine:
        def __init__(self, dataframe, optimizer):
            self.dataframe = dataframe

        def generate_expectations(self, min_confidence_threshold, min_support_threshold):
            return RuleInterpreter().interpret(_household_rules(self.dataframe), min_support=min_support_threshold,
                                               min_fitness=min_confidence_threshold)

    engine.RuleEngine = RuleEngine
    optimizer = types.ModuleType("rules_optimizer")
    optimizer.RulesEngineParamOptimizer = object
    base = "ovix_vantrel.engine.anomaly_detection"
    monkeypatch.setitem(sys.modules, f"{base}.core.wrapper_classes", engine)
    monkeypatch.setitem(sys.modules, f"{base}.detectors.rules_engine.rules_optimizer", optimizer)


@pytest.fixture
def fake_model(monkeypatch):
    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")
    monkeypatch.delenv("GOOGLE_API_KEY", raising=False)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test-0123456789abcdef")
    LLMProvider.reset()
    provider = LLMProvider.get_instance()
    assert isinstance(provider, ChatGPT4oLLM)
    provider.chat_model = VerdictModel()
    yield
    LLMProvider.reset()


def test_a_scanned_census_frame_gets_data_pattern_tests(stand_in_rule_mining, fake_model):
    source = f"""
    import pandas as pd
    census = pd.read_csv({str(CENSUS)!r}).head(2000)
    """
    result = DebuggerCodeScanner().scan_code(textwrap.dedent(source))
    (state,) = [s for s in result.values if "census" in s.names]
    tests = AnomalyDetectionTestRecommender(None).recommend(state)
    assert [t.name for t in tests] == ["pandas_logic_test"]  # the rare rule fails the support threshold
    (test,) = tests
    assert test.metadata["LLM Validated"] is True and test.parameters["dataset"] == state.object_id
    assert test.parameters["rule_logic"] == "not ((`relationship` == 'Husband')) or ((`sex` == 'Male'))"
    _, issues, summary = PandasLogicTest()(state, rule_logic=test.parameters["rule_logic"])
    frame = state.dataframe
    assert summary.iloc[0]["issues_found"] == int(((frame["relationship"] == "Husband") & (frame["sex"] != "Male")).sum())
