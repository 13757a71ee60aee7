"""Data issues and their builder."""

import dataclasses

import pytest

from ovix_vantrel.core.issues import DataIssue, DataIssueBuilder


def test_fresh_builder_builds_an_empty_record():
    assert DataIssueBuilder().build() == DataIssue(None, None, None, None)


def test_builder_chain_and_independent_records():
    builder = DataIssueBuilder().reset().add_issue_name("unknown_category").add_feature_name("colour")
    first = builder.add_segment("all").add_value("teal").build()
    second = builder.add_value(3.5).build()
    assert first == DataIssue(name="unknown_category", feature="colour", value="teal", segment="all")
    assert dataclasses.replace(second, value="teal") == first and second.value == 3.5
    assert hash(first) == hash(DataIssue("unknown_category", "colour", "teal", "all"))
    with pytest.raises(dataclasses.FrozenInstanceError):
        first.name = "other"
    assert first.name == "unknown_category"
    with pytest.raises(TypeError):
        DataIssue("a", "b", "c")
