"""Public names resolve from the modules users are told to import them from."""

import importlib

import pytest

from ovix_vantrel.core import pipelines


@pytest.mark.parametrize("module, name, home", [
    ("ovix_vantrel.engine.anomaly_detection.core.rule_utils", "feature_to_logical_str", None),
    ("ovix_vantrel.engine.daemons.request_handlers.handlers", "handle_authenticate", "login_handlers"),
    ("ovix_vantrel.engine.daemons.request_handlers.handlers", "handle_get_authentication_status", "login_handlers"),
    ("ovix_vantrel.engine.daemons.request_handlers.handlers", "handle_logout", "login_handlers"),
    ("ovix_vantrel.engine.daemons.request_handlers.handlers", "await_user_login", "login_handlers"),
    ("ovix_vantrel.core.pipelines.step", "Step", "pipeline"),
])
def test_a_name_resolves_where_it_is_documented(module, name, home):
    value = getattr(importlib.import_module(module), name)
    assert callable(value)
    if home is not None:  # the same object wherever it is imported from
        parent = module.rsplit(".", 1)[0]
        assert getattr(importlib.import_module(f"{parent}.{home}"), name) is value


@pytest.mark.parametrize("name", pipelines.__all__)
def test_every_pipeline_export_imports(name):
    assert getattr(pipelines, name).__name__ == name
    assert name in dir(pipelines)


def test_an_unknown_pipeline_name_is_an_attribute_error():
    with pytest.raises(AttributeError, match="has no attribute 'Nope'"):
        pipelines.Nope  # noqa: B018
