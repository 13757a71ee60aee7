"""The pipeline framework: naming, the run loop, results, phases, registry and serialisation."""

import gc
import logging
import pickle
import re

import pytest

from ovix_vantrel.core.issues import DataIssue, IssueAggregate, Segment
from ovix_vantrel.core.pipelines import Pipeline, PipelineState
from ovix_vantrel.core.pipelines.pipeline import Step
from ovix_vantrel.core.pipelines import pipeline as pipeline_module
from ovix_vantrel.core.store import Store


class Append(Step):
    def __init__(self, value):
        self.value = value

    def execute(self, log, pipeline, **kwargs):
        pipeline.add_issue(self.value)
        pipeline.store.written = self.value


class Fail(Step):
    def execute(self, log, pipeline, **kwargs):
        raise RuntimeError("step failed")


class ReadStore(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.add_issue(("read", pipeline.store.written))


def segment(name, rule, tags):
    return Segment(name=name, business_rule=rule, mask=None, tags=set(tags))


@pytest.mark.parametrize(
    ("type_name", "pattern"),
    [("base", r"BasePipeline0\d{3}"), ("identify-feature-drift", r"IdentifyFeatureDriftPipeline0\d{3}"), ("EDA", r"EdaPipeline0\d{3}")],
)
def test_default_names_follow_the_type(type_name, pattern):
    kind = type("Kind", (Pipeline,), {"TYPE": type_name})
    names = {kind(steps=[Append(1)]).name for _ in range(200)} | {kind(name="", steps=[]).name}
    assert all(re.fullmatch(pattern, name) and name[-4:] != "0000" for name in names)


@pytest.mark.parametrize("steps", [None, []])
def test_run_without_steps_fails_before_changing_anything(steps, caplog):
    pipeline = Pipeline(name="empty", steps=steps)
    with caplog.at_level(logging.INFO), pytest.raises(NotImplementedError, match="^Pipeline must define steps$"):
        pipeline.run()
    assert (pipeline.state, pipeline.start_date, caplog.records) == (PipelineState.IDLE, None, [])


@pytest.mark.parametrize(("limit", "calls", "kept"), [(10000, 10001, 10000), (0, 5, 0), (3, 3, 3)])
def test_issue_cap(limit, calls, kept):
    pipeline = Pipeline(steps=[Append(0)], issue_storage_limit=limit)
    for number in range(calls):
        pipeline.add_issue(number)
    assert len(pipeline.get_issues_output()) == kept


def test_segments_merge_by_business_rule():
    pipeline = Pipeline(steps=[Append(0)])
    assert pipeline.add_segment(segment("first", "`a` == 1", {"x"})) == "first"
    assert pipeline.add_segment(segment("second", "`a` == 1", {"y"})) == "first"
    assert pipeline.add_segment(segment("third", "`a` == 2", set())) == "third"
    assert [s.name for s in pipeline.get_segments()] == ["first", "third"]
    assert pipeline.get_segments()[0].tags == {"x", "y"}


def test_run_logs_states_and_refills_the_same_lists(caplog):
    pipeline = Pipeline(name="runner", steps=[Append("a"), Append("b")])
    issues = pipeline.get_issues_output()
    pipeline.add_dataissue(DataIssue.__new__(DataIssue))
    with caplog.at_level(logging.INFO, logger="ovix_vantrel.core.pipelines.pipeline.runner"):
        pipeline.run()
        pipeline.run()
    assert issues is pipeline.issues and issues == ["a", "b"] and pipeline.dataissues == []
    assert pipeline.state is PipelineState.COMPLETE and pipeline.start_date.tzinfo is not None
    assert [r.message for r in caplog.records] == ["Starting pipeline", "Completed pipeline"] * 2
    assert caplog.records[0].name == "ovix_vantrel.core.pipelines.pipeline.runner"


def test_failing_step_marks_failed_and_keeps_earlier_results(caplog):
    pipeline = Pipeline(name="failing", steps=[Append("kept"), Fail(), Append("never")])
    with caplog.at_level(logging.INFO), pytest.raises(RuntimeError, match="step failed"):
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED and pipeline.get_issues_output() == ["kept"]
    assert pipeline.start_date is not None
    assert "Completed pipeline" not in [r.message for r in caplog.records]


def test_phases_share_the_store_and_keep_their_own_results():
    child = Pipeline(name="child", steps=[Append("from child")])
    parent = Pipeline(name="parent", steps=[child, ReadStore()])
    parent.run()
    assert parent.get_issues_output() == [("read", "from child")]
    assert child.get_issues_output() == ["from child"] and child.store is parent.store
    assert child.parent is parent and child.parent_id == parent.id


def test_failing_phase_fails_child_and_parent():
    child = Pipeline(name="child", steps=[Fail()])
    parent = Pipeline(name="parent", steps=[child])
    with pytest.raises(RuntimeError):
        parent.run()
    assert (child.state, parent.state) == (PipelineState.FAILED, PipelineState.FAILED)


def test_ids_are_unique_and_parents_resolve_to_the_enclosing_pipeline():
    outer = Pipeline(steps=[Append(0)])
    inner = Pipeline(steps=[Append(0)], parent_pipeline=outer)
    later = Pipeline(steps=[inner])
    later.run()
    assert len({outer.id, inner.id, later.id}) == 3 and -1 not in {outer.id, inner.id, later.id}
    assert inner.parent is outer  # a given parent is kept when run as another pipeline's phase
    assert repr(outer) == f"<{outer.name} ({outer.id})>"
    identifier = outer.id
    del outer
    gc.collect()
    assert identifier not in pipeline_module._pipelines_by_id and inner.parent is None


class Model:
    NAME = "forest"


@pytest.mark.parametrize(
    ("own_model", "parent_model", "expected"),
    [(Model(), None, "forest"), (object(), Model(), "Unknown"), (None, Model(), "forest"), (None, None, None)],
)
def test_algorithm_class_name(own_model, parent_model, expected):
    parent = Pipeline(steps=[Append(0)])
    parent.model = parent_model
    child = Pipeline(steps=[Append(0)], parent_pipeline=parent)
    child.model = own_model
    assert child.get_algorithm_class_name() == expected


def test_algorithm_class_name_of_a_self_parent_ends():
    pipeline = Pipeline(steps=[Append(0)])
    pipeline.parent_id = pipeline.id
    assert pipeline.get_algorithm_class_name() is None


def test_delete_and_undelete(caplog):
    parent, child = Pipeline(name="p", steps=[Append(0)]), Pipeline(name="c", steps=[Append(0)])
    parent.child_pipelines.append(child)
    with caplog.at_level(logging.WARNING):
        parent.delete()
    assert parent.deleted and child.deleted
    assert [r.message for r in caplog.records] == ["Also deleted child pipelines: c"]
    assert parent.undelete(child.id) is child and not child.deleted and parent.deleted
    assert parent.undelete(-12345) is None


def test_tags_go_to_the_nearest_store_that_has_them():
    base = Store()
    base.tags = ["t0"]
    pipeline = Pipeline(steps=[Append(0)], inherit_store=base)
    pipeline.add_tag("t1")
    pipeline.add_tag("t1")
    assert base.tags == ["t0", "t1", "t1"] and "tags" not in object.__getattribute__(pipeline.store, "_db")
    lonely = Pipeline(steps=[Append(0)])
    lonely.add_tag("x")
    assert lonely.store.tags == ["x"]


def test_metric_getters_default_to_empty_maps():
    pipeline = Pipeline(steps=[Append(0)])
    assert pipeline.get_metrics_for_pipeline() == {} and pipeline.get_diff_metrics() == {}
    pipeline.store.computed_metrics = {"acc": [1]}
    assert pipeline.get_metrics_for_pipeline() == {"acc": [1]} and pipeline.get_issues().empty


def test_serialised_state_drops_the_logger_and_restores_it():
    pipeline = Pipeline(name="saved", steps=[Append(1)])
    pipeline.add_aggregate_issue(IssueAggregate.__new__(IssueAggregate))
    assert "log" not in pipeline.__getstate__()
    restored = pickle.loads(pickle.dumps(pipeline))
    assert restored.log.name == "ovix_vantrel.core.pipelines.pipeline.saved" and restored.name == "saved"


def test_step_repr_and_lazy_exports():
    import ovix_vantrel.core.pipelines as package

    assert repr(Append(1)) == "<Step: Append>"
    assert "FitModelStep" in package.__all__ and "Pipeline" in dir(package)
    with pytest.raises(AttributeError, match="no attribute 'Nope'"):
        package.Nope
