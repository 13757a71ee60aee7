import json
import logging

import pandas as pd
import pytest
from langchain_core.language_models.fake import FakeListLLM
from langchain_core.language_models.fake_chat_models import FakeListChatModel

from ovix_vantrel.engine.anomaly_detection.detectors.llm_data_profiler import abstract_llm
from ovix_vantrel.agent.failures import CUT_OFF
from ovix_vantrel.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler import (
    CUT_OFF_REASON, UNREAD)
from ovix_vantrel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm import (
    ChatGPT4oLLM, GoogleLLM, LLMLoadingError, LLMProvider, LocalOllama)
from ovix_vantrel.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler import DataProfiler

KEY = "sk-test-0123456789abcdef"


@pytest.fixture(autouse=True)
def clean_provider(monkeypatch):
    for name in ("OVIX_LLM_ENABLED", "OPENAI_API_KEY", "GOOGLE_API_KEY", "AGENT_API_KEY", "ANTHROPIC_API_KEY",
                 "OVIX_LLM_MODEL"):
        monkeypatch.delenv(name, raising=False)
    LLMProvider.reset()
    yield
    LLMProvider.reset()


@pytest.mark.parametrize("enabled, openai, google, openai_present, expected", [
    (None, KEY, KEY, True, None),
    ("0", KEY, KEY, True, None),
    ("1", KEY, KEY, True, GoogleLLM),
    ("1", KEY, "", True, ChatGPT4oLLM),
    ("yes", "", KEY, True, GoogleLLM),
    # The key set chooses the service: its data never goes to a local Ollama instead.
    ("on", KEY, None, False, None),
    ("on", None, None, True, LocalOllama),
    ("", KEY, KEY, True, None),
    ("False", KEY, KEY, True, None),
    ("1", {"ANTHROPIC_API_KEY": KEY}, None, True, None),
    ("1", {"AGENT_API_KEY": KEY, "OPENAI_API_KEY": KEY}, None, True, GoogleLLM),
])
def test_provider_choice(monkeypatch, enabled, openai, google, openai_present, expected):
    keys = openai if isinstance(openai, dict) else {"OPENAI_API_KEY": openai}
    for name, value in (("OVIX_LLM_ENABLED", enabled), *keys.items(), ("GOOGLE_API_KEY", google)):
        if value is not None:
            monkeypatch.setenv(name, value)
    monkeypatch.setattr(abstract_llm, "langchain_chat_openai_present", openai_present)
    instance = LLMProvider.get_instance()
    assert (None if instance is None else type(instance)) is expected


def test_provider_defaults_and_names(monkeypatch):
    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")
    monkeypatch.setenv("GOOGLE_API_KEY", KEY)
    google = LLMProvider.get_instance()
    assert google.name == 'ChatGoogleGenerativeAI running ("gemini-2.0-flash-001")'
    assert (google.chat_model.temperature, google.chat_model.max_retries) == (0.0, 2)
    monkeypatch.setenv("GOOGLE_API_KEY", "")
    monkeypatch.setenv("OPENAI_API_KEY", KEY)
    assert LLMProvider.get_instance() is google  # kept until the configuration changes
    monkeypatch.setenv("OVIX_LLM_ENABLED", "0")
    assert LLMProvider.get_instance() is None
    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")
    assert LLMProvider.get_instance() is google
    LLMProvider.reset()
    openai = LLMProvider.get_instance()
    assert openai.name == 'ChatGPT4o running ("gpt-4o")' and openai.chat_model.model_name == "gpt-4o"
    assert LocalOllama().name == 'Local Ollama running ("llama3.1")'


def test_the_daemon_resets_the_provider_on_configuration_change(monkeypatch):
    from ovix_vantrel.engine.daemons.utils import reset_agent_providers

    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")
    monkeypatch.setenv("OPENAI_API_KEY", KEY)
    first = LLMProvider.get_instance()
    reset_agent_providers()
    assert LLMProvider.get_instance() is not first


def test_chat_replies_are_stripped_and_failures_wrapped(caplog):
    with caplog.at_level(logging.INFO):
        chat = ChatGPT4oLLM(openai_api_key=KEY)
    assert KEY not in caplog.text and "loaded successfully" in caplog.text
    chat.chat_model = FakeListChatModel(responses=["  \n verdict \n"])
    assert chat.send_prompt("hello") == "verdict"
    google = GoogleLLM(google_api_key=KEY)
    google.chat_model = FakeListChatModel(responses=[])
    with pytest.raises(ValueError, match=r"^Error during ChatGoogleGenerativeAI gemini-2.0-flash-001 prompt generation$") as raised:
        google.send_prompt("hello")
    assert raised.value.__cause__ is not None
    ollama = LocalOllama()
    ollama.model = FakeListLLM(responses=["  as is "])
    assert ollama.send_prompt("x") == "  as is "


def test_missing_packages_disable_their_provider(monkeypatch, caplog):
    monkeypatch.setattr(abstract_llm, "langchain_chat_openai_present", False)
    with caplog.at_level(logging.INFO), pytest.raises(ImportError, match="^LangChain's ChatOpenAI integration is not installed.$"):
        ChatGPT4oLLM(openai_api_key=KEY)
    assert "Loading ChatGPT4o model 'gpt-4o'" in caplog.text
    monkeypatch.delattr(abstract_llm, "OllamaLLM")
    with pytest.raises(LLMLoadingError, match=r"^Error loading Ollama model\.$"):
        LocalOllama()


class Scripted:
    """A model that answers from a LangChain fake chat model and records its prompts."""

    def __init__(self, *replies):
        self.chat = FakeListChatModel(responses=list(replies))
        self.prompts = []

    def send_prompt(self, prompt):
        self.prompts.append(prompt)
        return self.chat.invoke(prompt).content


def expectation(description, name="pandas_logic_test", **parameters):
    return {"name": name, "description": description, "parameters": parameters, "metadata": {}}


def test_cleaning_keeps_first_occurrences_latest_first():
    a, b, c, d = (expectation(text) for text in ("d1", "d2", "d1", "d3"))
    cleaned = DataProfiler(pd.DataFrame(), llm=None).rules_cleaner_enhanced([a, b, c, d])
    assert cleaned == [d, a, b] and len({e["rule_id"] for e in cleaned}) == 3
    assert all(len(e["rule_id"]) == 36 for e in cleaned)


def test_filter_without_model_leaves_every_verdict_unread(caplog):
    items = [expectation("d1"), expectation("d2")]
    with caplog.at_level(logging.INFO):
        kept = DataProfiler.filter_expectations(expectations=items, profiler=DataProfiler(pd.DataFrame()))
    # Not judged, which a rejection (False) must not be mistaken for.
    assert [e["metadata"]["LLM Validated"] for e in kept] == [None, None]
    assert all("rule_id" not in e for e in kept) and "Evaluation Rules = " in caplog.text


def test_filter_with_a_model_flags_its_verdicts_in_batches_of_three():
    items = [expectation(f"d{i}") for i in range(4)]
    profiler = DataProfiler(pd.DataFrame(), llm=None)
    profiler.llm = model = Scripted("placeholder")

    def answer(prompt):
        model.prompts.append(prompt)
        ids = [line.split(":")[0].split()[-1] for line in prompt.splitlines() if line.strip().startswith("Rule ")]
        verdicts = [{"rule id": ids[0], "evaluation": "valid"}] + [{"rule id": i, "evaluation": "Valid"} for i in ids[1:]]
        return "Here you go: " + json.dumps({"rule_evaluations": verdicts}) + " done"

    model.send_prompt = answer
    kept = DataProfiler.filter_expectations(expectations=items, profiler=profiler)
    assert len(model.prompts) == 2
    assert [e["metadata"]["LLM Validated"] for e in kept] == [True, False, False, True]


@pytest.mark.parametrize("reply, expected", [
    # A reply that cannot be read leaves its rules without a verdict, told apart from a rejection.
    ("no braces here", [{"rule id": "u1", "evaluation": UNREAD,
                         "explanation": "the model's reply holds no JSON object"}]),
    ('{"other": 1}', [{"rule id": "u1", "evaluation": UNREAD,
                       "explanation": "the model's rule evaluations are not a list of objects"}]),
    ("{not json}", [{"rule id": "u1", "evaluation": UNREAD, "explanation": "the model's reply is not valid JSON "
                     "(Expecting property name enclosed in double quotes: line 1 column 2 (char 1))"}]),
    ('x {"rule_evaluations": [{"rule id": "r", "evaluation": "valid"}]} y', [{"rule id": "r", "evaluation": "valid"}]),
])
def test_replies(reply, expected):
    profiler = DataProfiler(pd.DataFrame(), llm=Scripted(reply))
    assert profiler.evaluate_rule_validity([{**expectation("d"), "rule_id": "u1"}]) == expected


def test_rules_without_a_readable_verdict_are_neither_validated_nor_rejected():
    # Four rules make a batch of three, which the model judges, and a batch of one, whose reply is a web page.
    items = [expectation(f"d{i}") for i in range(4)]
    profiler = DataProfiler(pd.DataFrame(), llm=None)
    profiler.llm = Scripted("placeholder")

    def answer(prompt):
        ids = [line.split(":")[0].split()[-1] for line in prompt.splitlines() if line.strip().startswith("Rule ")]
        if len(ids) == 1:
            return "<html>Gateway timeout</html>"
        return json.dumps({"rule_evaluations": [{"rule id": ids[0], "evaluation": "valid"},
                                                {"rule id": ids[1], "evaluation": "not valid"},
                                                {"rule id": ids[2], "evaluation": "valid"}]})

    profiler.llm.send_prompt = answer
    kept = DataProfiler.filter_expectations(expectations=items, profiler=profiler)
    assert [e["metadata"]["LLM Validated"] for e in kept] == [True, False, True, None]


def test_prompt_text():
    profiler = DataProfiler(pd.DataFrame(), llm=None)
    rules = [{"description": "first", "rule_id": "u1"}, {"description": ""},
             expectation("When a, expect b to satisfy the condition. C", name="expect_column_values_to_be_between",
                         min_value=1, max_value=5)]
    prompt = profiler.generate_rule_evaluation_prompt(rules)
    assert prompt.startswith("Use common sense to evaluate each rule.")
    assert prompt.endswith("\n" + " " * 20 + "Rule u1: first\nRule 1: No description\n"
                           "Rule 2: When a, expect b to be between 1 and 5. C")
    assert '                        "rule id": <str>,' in prompt
    assert profiler.generate_rule_evaluation_prompt([]).endswith("```")


def test_batches_verifier_and_summary():
    profiler = DataProfiler(pd.DataFrame({"n": [1, 2], "t": ["a", "b"], "m": [float("nan")] * 2}), llm=None)
    assert [len(b) for b in profiler.batch_rules(list(range(7)), batch_size=3)] == [3, 3, 1]
    with pytest.raises(ValueError):
        profiler.batch_rules([1], batch_size=0)
    evaluations = [{"evaluation": "not valid", "confidence": 0.25}, {"evaluation": "not valid", "confidence": 0.2,
                                                                     "support": 0.2}, {"evaluation": "valid"}]
    assert [e["evaluation"] for e in DataProfiler.second_order_verifier(evaluations)] == ["valid", "not valid", "valid"]
    summary = profiler.generate_dataset_summary()
    assert "1.50" in summary and "N/A" in summary and "nan" in summary


def test_a_model_of_ones_own_is_asked_for_by_name_at_temperature_zero(monkeypatch):
    monkeypatch.setenv("OVIX_LLM_MODEL", "smollm2:135m")
    ollama = LocalOllama()
    assert (ollama.model.model, ollama.model.temperature) == ("smollm2:135m", 0.0)
    chat = ChatGPT4oLLM(openai_api_key=KEY)
    assert (chat.chat_model.model_name, chat.chat_model.temperature) == ("smollm2:135m", 0.0)
    monkeypatch.delenv("OVIX_LLM_MODEL")
    assert (LocalOllama().model.model, ChatGPT4oLLM(openai_api_key=KEY).chat_model.model_name) == ("llama3.1", "gpt-4o")


def test_the_prompt_describes_the_columns_the_rules_name():
    frame = pd.DataFrame({"age": [30, 50], "hours-per-week": [40, 1740], "note": ["a", "b"]})
    rules = [{**expectation("hours-per-week is at most 99 when age > 25"), "rule_id": "r1"}]
    prompt = DataProfiler(frame, llm=None).generate_rule_evaluation_prompt(rules)
    head, summary = prompt.split("\n\nThe dataset the rules were mined from (2 rows):\n")
    assert head.endswith("Rule r1: hours-per-week is at most 99 when age > 25")
    assert summary.split("\n")[0].split() == ["|", "Column", "Name", "|", "Data", "Type", "|", "Mean", "|"]
    assert "hours-per-week" in summary and "890.00" in summary and "age" in summary and "note" not in summary


@pytest.fixture
def standin_service(monkeypatch):
    from tests.engine.daemons.llm_standin import StandIn

    service = StandIn()
    monkeypatch.setenv("OPENAI_BASE_URL", service.base_url)
    monkeypatch.setenv("OVIX_LLM_TIMEOUT_S", "30")
    yield service
    service.close()


@pytest.mark.parametrize("mode, explanation", [
    ("fix", None),
    # Half a reply is named for what it is, not as one without JSON.
    ("length", CUT_OFF_REASON),
])
def test_a_reply_cut_off_at_the_token_limit_is_named_as_cut_off(standin_service, mode, explanation):
    standin_service.mode = mode
    profiler = DataProfiler(pd.DataFrame({"amount": [1.0, 2.0]}), llm=ChatGPT4oLLM(openai_api_key=KEY))
    verdicts = profiler.evaluate_rule_validity([{**expectation("amount is positive"), "rule_id": "u1"}])
    assert verdicts == ([] if explanation is None else
                        [{"rule id": "u1", "evaluation": UNREAD, "explanation": explanation}])
    assert len(standin_service.requests) == 1


def test_a_cut_off_reply_relayed_by_the_daemon_is_named_as_cut_off():
    class Relayed:
        def send_prompt(self, prompt):
            # The worker's stand-in raises what the daemon's model failed with, as its text.
            raise ValueError(f"Error during prompt generation: {CUT_OFF}")

    verdicts = DataProfiler(pd.DataFrame(), llm=Relayed()).evaluate_rule_validity([{**expectation("d"), "rule_id": "u"}])
    assert verdicts == [{"rule id": "u", "evaluation": UNREAD, "explanation": CUT_OFF_REASON}]
