"""Small stand-ins for the objects that raise events."""

from __future__ import annotations

import types
from dataclasses import dataclass, field
from typing import Any, Optional

import pytest


@pytest.fixture
def config_state(monkeypatch):
    """Stand-in for the configuration module the handlers consult."""
    from ovix_vantrel.core.db import handlers

    state = types.SimpleNamespace(config=None, function_config=None)
    module = types.SimpleNamespace(
        get_config=lambda: state.config, get_function_config=lambda: state.function_config
    )
    monkeypatch.setattr(handlers, "_config_module", lambda: module)
    return state


@dataclass
class FakeDataset:
    name: str
    overall_checksum: str
    id: str = "dataset-id"
    target_name: str = "y"


@dataclass
class FakeModel:
    model_label: str
    NAME: str = "sklearn"


@dataclass
class FakeSnapshot:
    project: Any
    dataset: Any
    name: str = "snap"
    comparison_dataset: Any = None
    model: Any = None
    stage: Any = None
    status: Any = None
    significant_features: list = field(default_factory=list)
    generate_data_profiles: bool = False
    pipeline_id: Optional[str] = None
    run_id: Optional[str] = None
    id: Optional[str] = None


@dataclass(frozen=True)
class FakeSegment:
    name: str
    business_rule: str
    tags: frozenset = frozenset()
    volume: int = 10
    volume_percent_total: float = 0.5
    parent_segment_business_rule: Optional[str] = None

    @property
    def raw_business_rule(self) -> str:
        return self.business_rule


@dataclass(frozen=True)
class FakeIssue:
    name: str
    feature: Any = "f"
    segment: Any = None
    metric: Any = None
    metric_value: float = float("nan")
    measure: Any = None
    measure_value: float = float("nan")
    threshold: tuple = (0.0, 1.0)
    value: Any = None
    record: Any = None


@dataclass
class FakeAggregate:
    name: str
    features: set = field(default_factory=set)
    segments: set = field(default_factory=set)
    total_issues_tested: int = 0
    issues_found: int = 0
    metric: Any = None
    measure: Any = None
    threshold: tuple = (0.0, 1.0)


class FakeStore(dict):
    def get(self, name, default=None):  # the store reads like attributes with a default
        return super().get(name, default)


@dataclass
class FakePipeline:
    name: str = "pipe"
    state: Any = field(default_factory=lambda: types.SimpleNamespace(name="COMPLETE"))
    segments: list = field(default_factory=list)
    issues: list = field(default_factory=list)
    aggregates: list = field(default_factory=list)
    store: FakeStore = field(default_factory=FakeStore)

    def get_segments(self):
        return self.segments

    def get_issues_output(self):
        return self.issues

    def get_aggregate_issues(self):
        return self.aggregates


@dataclass
class FakeScanResult:
    segments: list = field(default_factory=list)
    issues: list = field(default_factory=list)
    aggregate_issues: list = field(default_factory=list)
    metrics: dict = field(default_factory=dict)


class ScanType(types.SimpleNamespace):
    pass


DATA_ISSUES = ScanType(value="DATA ISSUES")
DRIFT_METRICS = ScanType(value="DRIFT METRICS")


@pytest.fixture
def fakes(project_stand_in):
    """The stand-in classes, for tests that build their own events."""
    return types.SimpleNamespace(
        Project=project_stand_in,
        Dataset=FakeDataset,
        Model=FakeModel,
        Snapshot=FakeSnapshot,
        Segment=FakeSegment,
        Issue=FakeIssue,
        Aggregate=FakeAggregate,
        Store=FakeStore,
        Pipeline=FakePipeline,
        ScanResult=FakeScanResult,
        DATA_ISSUES=DATA_ISSUES,
        DRIFT_METRICS=DRIFT_METRICS,
    )
