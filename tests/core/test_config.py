import functools
import inspect
import json
import re
from dataclasses import dataclass

import pytest

from ovix_vantrel.core import config as cfg
from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.config import (
    DataclassEnhancedJSONEncoder,
    clear_config,
    get_config,
    get_function_config,
    get_pipeline_details,
    load_config,
    ovix_config,
    ovix_pipeline_details,
    use_config_for_missing_args,
    use_config_section_for_missing_args,
)

BIAS_FIELDS = {
    "protected": "sex",
    "privileged": "male",
    "unprivileged": "female",
    "positive_outcome_label": 1,
    "negative_outcome_label": 0,
}


@pytest.fixture(autouse=True)
def fresh_run_context():
    stacks = (cfg._current_config, cfg._current_scan_names, cfg._current_pipeline_and_run_ids)
    for stack in stacks:
        stack.clear()
    cfg._current_overriden_config.clear()
    yield
    for stack in stacks:
        stack.clear()
    cfg._current_overriden_config.clear()


@pytest.fixture
def write_config(tmp_path):
    def write(content, name="config.json", encoding="utf-8"):
        path = tmp_path / name
        path.write_text(json.dumps(content), encoding=encoding)
        return path

    return write


# ---- configuration stack


def test_load_config_pushes_and_returns_the_same_object(write_config):
    assert get_config() is None
    loaded = load_config(str(write_config({"f": {"b": 5}})))
    assert get_config() is loaded == {"f": {"b": 5}}


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16", "utf-32"])
def test_nested_blocks_restore_the_outer_configuration(write_config, encoding):
    outer = write_config({"name": "a"}, "a.json", encoding)
    inner = write_config({"name": "b"}, "b.json")
    with ovix_config(outer) as bound:
        assert bound is None
        with ovix_config(str(inner)):
            assert get_config() == {"name": "b"}
        assert get_config() == {"name": "a"}
    assert get_config() is None


def test_block_exit_drops_configurations_loaded_inside_it(write_config):
    load_config(write_config({"name": "before"}, "before.json"))
    with ovix_config(write_config({"name": "block"}, "block.json")):
        load_config(write_config({"name": "inside"}, "inside.json"))
        assert get_config() == {"name": "inside"}
    assert get_config() == {"name": "before"}


def test_block_exit_tolerates_a_stack_cleared_inside_it(write_config):
    cfg._current_pipeline_and_run_ids.append(cfg.PipelineDetails("p", "r"))
    with ovix_config(write_config({"name": "block"})):
        clear_config()
    assert get_config() is None
    assert get_pipeline_details() == cfg.PipelineDetails("p", "r")


def test_block_pops_its_configuration_when_the_block_raises(write_config):
    with pytest.raises(KeyError):
        with ovix_config(write_config({})):
            raise KeyError("inside")
    assert get_config() is None


@pytest.mark.parametrize(
    "content, error",
    [(None, FileNotFoundError), ("{not json", json.JSONDecodeError)],
)
def test_unreadable_configuration_raises_before_the_block_and_pushes_nothing(tmp_path, content, error):
    path = tmp_path / "broken.json"
    if content is not None:
        path.write_text(content)
    ran = False
    with pytest.raises(error):
        with ovix_config(path):
            ran = True
    with pytest.raises(error):
        load_config(path)
    assert not ran and get_config() is None


def test_pipeline_details_nest_and_generate_distinct_run_ids():
    with ovix_pipeline_details("outer") as outer:
        with ovix_pipeline_details("inner", run_id="run-7") as inner:
            assert get_pipeline_details() is inner
            assert inner.run_id == "run-7"
        assert get_pipeline_details() is outer
        with ovix_pipeline_details("again") as again:
            pass
    assert get_pipeline_details() is None
    for details in (outer, again):
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", details.run_id)
    assert outer.run_id != again.run_id
    with pytest.raises(AttributeError):
        outer.name = "changed"


def test_pipeline_details_pop_on_error_and_tolerate_an_emptied_stack():
    with pytest.raises(RuntimeError):
        with ovix_pipeline_details("p"):
            raise RuntimeError("boom")
    assert get_pipeline_details() is None
    with ovix_pipeline_details("p"):
        cfg._current_pipeline_and_run_ids.clear()
    assert get_pipeline_details() is None


def test_clear_config_leaves_the_other_structures(write_config):
    load_config(write_config({}))
    cfg._current_scan_names.append("f")
    cfg._current_overriden_config["f"] = {}
    clear_config()
    clear_config()
    assert get_config() is None
    assert get_function_config() == {"f": {}}


def test_encoder_writes_dataclasses_and_rejects_other_objects():
    @dataclass
    class Inner:
        x: int

    @dataclass
    class Outer:
        inner: Inner
        items: list

    assert json.loads(json.dumps(Outer(Inner(1), [Inner(2)]), cls=DataclassEnhancedJSONEncoder)) == {
        "inner": {"x": 1},
        "items": [{"x": 2}],
    }
    with pytest.raises(TypeError):
        json.dumps(object(), cls=DataclassEnhancedJSONEncoder)
    with pytest.raises(TypeError):
        json.dumps(Inner, cls=DataclassEnhancedJSONEncoder)


# ---- argument-filling decorators


@use_config_for_missing_args
def f(a, b=2):
    return {"a": a, "b": b, "record": get_function_config()}


@use_config_for_missing_args
def g(a, **kwargs):
    return {"a": a, **kwargs}


@use_config_section_for_missing_args("g")
def g_by_section(a, **kwargs):
    return {"a": a, **kwargs}


@use_config_for_missing_args
def with_bias(bias_params=None):
    return bias_params


@pytest.mark.parametrize(
    "section, call_kwargs, received_b",
    [
        ({"b": 5}, {"a": 1}, 5),
        ({"b": 5}, {"a": 1, "b": 3}, 3),
        ({"c": 9}, {"a": 1}, 2),
        ({"b": None}, {"a": 1}, None),
        (None, {"a": 1}, 2),
    ],
)
def test_explicit_argument_wins_then_section_then_default(write_config, section, call_kwargs, received_b):
    if section is not None:
        load_config(write_config({"f": section}))
    assert f(**call_kwargs)["b"] == received_b


def test_record_holds_effective_arguments_and_defaults():
    result = f(1)
    assert result["record"] == {"f": {"a": 1, "b": 2}}
    assert list(result["record"]["f"]) == ["a", "b"]
    assert get_function_config() is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: f(1, 2, 3), "too many positional arguments"),
        (lambda: f(1, a=4), "multiple values for argument 'a'"),
        (lambda: f(1, zz=4), "unexpected keyword argument 'zz'"),
    ],
)
def test_a_bad_call_raises_type_error_and_runs_nothing(call, message):
    cfg._current_overriden_config["f"] = "untouched"
    with pytest.raises(TypeError, match=message):
        call()
    assert cfg._current_overriden_config["f"] == "untouched"
    assert cfg._current_scan_names == []


def test_missing_required_argument_raises_after_recording_and_pops_the_name():
    with pytest.raises(TypeError, match="'a'"):
        f()
    assert cfg._current_overriden_config["f"] == {"b": 2}
    assert cfg._current_scan_names == []


def test_bias_params_are_built_from_the_section(write_config):
    load_config(write_config({"with_bias": {"bias_params": BIAS_FIELDS}}))
    received = with_bias()
    assert received == BiasParams(**BIAS_FIELDS)
    record = cfg._current_overriden_config["with_bias"]
    assert record["bias_params"] is received
    assert json.loads(json.dumps(record, cls=DataclassEnhancedJSONEncoder)) == {"bias_params": BIAS_FIELDS}


@pytest.mark.parametrize("bias_entry", [{k: v for k, v in BIAS_FIELDS.items() if k != "protected"}, ["sex"]])
def test_malformed_bias_params_raise_before_the_call(write_config, bias_entry):
    load_config(write_config({"with_bias": {"bias_params": bias_entry}}))
    with pytest.raises(TypeError):
        with_bias()
    assert "with_bias" not in cfg._current_overriden_config
    assert cfg._current_scan_names == []


def test_method_receives_its_instance_and_record_has_no_self(write_config):
    class Builder:
        @use_config_for_missing_args
        def build(self, x):
            return self, x

    load_config(write_config({"build": {"x": "from-config"}}))
    builder = Builder()
    assert builder.build() == (builder, "from-config")
    assert cfg._current_overriden_config["build"] == {"x": "from-config"}


def test_classmethod_reads_the_named_section(write_config):
    class Scan:
        @classmethod
        @use_config_section_for_missing_args("scan_accuracy_metrics")
        def execute(cls, threshold=0.5):
            return cls, threshold

    load_config(write_config({"scan_accuracy_metrics": {"threshold": 0.9}}))
    assert Scan.execute() == (Scan, 0.9)
    assert cfg._current_overriden_config["scan_accuracy_metrics"] == {"threshold": 0.9}


def test_unknown_keywords_are_grouped_under_extras_in_the_record():
    assert g(a=1, zz=4) == {"a": 1, "zz": 4}
    assert cfg._current_overriden_config["g"] == {"a": 1, "extras": {"zz": 4}}


@pytest.mark.parametrize(
    "function, extras, received",
    [
        (g, {"zz": 7, "a": 0}, {"a": 1, "zz": 7}),
        (g, ["zz"], {"a": 1}),
        (g_by_section, {"zz": 7, "a": 0}, {"a": 1}),
    ],
)
def test_section_extras_are_spread_only_by_the_function_decorator(write_config, function, extras, received):
    load_config(write_config({"g": {"extras": extras}}))
    assert function(a=1) == received


@pytest.mark.parametrize(
    "section, in_record",
    [(None, True), ({"b": None}, True), ({"other": 1}, False)],
)
def test_none_stays_in_record_unless_a_consulted_section_does_not_name_it(write_config, section, in_record):
    @use_config_for_missing_args
    def h(a, b, c=None):
        return None

    if section is not None:
        load_config(write_config({"h": section}))
    h(1, None)
    assert ("b" in cfg._current_overriden_config["h"]) is in_record


def test_unserialisable_argument_reaches_the_function_but_not_the_record():
    model = object()
    assert f(model)["a"] is model
    assert cfg._current_overriden_config["f"] == {"b": 2}


def test_function_config_reports_the_innermost_call_also_after_a_failure():
    seen = {}

    @use_config_for_missing_args
    def inner(x=1):
        seen["inner"] = get_function_config()
        raise ValueError("inner failed")

    @use_config_for_missing_args
    def outer(y=2):
        with pytest.raises(ValueError):
            inner()
        return get_function_config()

    assert outer() == {"outer": {"y": 2}}
    assert seen["inner"] == {"inner": {"x": 1}}
    assert get_function_config() is None


def test_wrapper_keeps_the_signature_and_name():
    assert f.__name__ == "f"
    assert list(inspect.signature(f).parameters) == ["a", "b"]


def test_positional_only_and_variadic_positionals_are_passed_positionally():
    @use_config_for_missing_args
    def p(a, /, *rest, key=0):
        return a, rest, key

    assert p(1, 2, 3, key=4) == (1, (2, 3), 4)
    assert cfg._current_overriden_config["p"] == {"a": 1, "rest": (2, 3), "key": 4}


# ---- bias parameters


def test_bias_params_compare_by_value_and_are_not_hashable():
    assert BiasParams(**BIAS_FIELDS) == BiasParams(**BIAS_FIELDS)
    with pytest.raises(TypeError):
        {BiasParams(**BIAS_FIELDS)}


def test_bias_params_need_all_five_fields_and_encode_in_field_order():
    data = {"protected": None, "privileged": None, "unprivileged": None, "positive_outcome_label": 1, "negative_outcome_label": 0}
    assert json.dumps(BiasParams(**data), cls=DataclassEnhancedJSONEncoder) == json.dumps(data)
    del data["negative_outcome_label"]
    with pytest.raises(TypeError):
        BiasParams(**data)


def test_encoder_refuses_a_record_holding_a_frame_without_copying_it(monkeypatch):
    import copy

    import pandas as pd

    @dataclass
    class Holder:
        frame: object

    monkeypatch.setattr(copy, "deepcopy", lambda *a, **k: pytest.fail("the record was deep-copied"))
    with pytest.raises(TypeError):
        json.dumps(Holder(pd.DataFrame({"a": [1]})), cls=DataclassEnhancedJSONEncoder)


def test_a_callable_without_a_qualified_name_fills_from_its_section(write_config):
    def scale(value, factor=1, offset=0):
        return value * factor + offset

    scaled = use_config_section_for_missing_args("scale")(functools.partial(scale, offset=1))
    load_config(write_config({"scale": {"factor": 3}}))
    assert scaled(2) == 7
    with pytest.raises(TypeError, match=r"^partial\(\) got an unexpected keyword argument 'zz'"):
        scaled(2, zz=1)
