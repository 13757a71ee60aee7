"""A snapshot-shaped record stored in a fresh library database, for running scans on.

It holds what a scan reads of a snapshot (datasets, model, bias parameters, significant
features) and what the database handlers read (project, name, id, stage, status).
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Optional

import pytest

from ovix_vantrel.core.db import handlers
from ovix_vantrel.core.db.events import Events, handle_event


@dataclass
class ScanSnapshot:
    project: Any
    dataset: Any
    comparison_dataset: Any = None
    model: Any = None
    bias_params: Any = None
    significant_features: list = field(default_factory=list)
    name: str = "snapshot"
    stage: Any = None
    status: Any = None
    generate_data_profiles: bool = False
    pipeline_id: Optional[str] = None
    run_id: Optional[str] = None
    id: Optional[str] = None


@pytest.fixture
def make_snapshot(db, project_stand_in):
    """Store a project and a snapshot of the given datasets and model; return the snapshot."""
    project = project_stand_in("scans")
    handle_event(Events.PROJECT_CREATED, project)

    def make(dataset: Any, **fields: Any) -> ScanSnapshot:
        snapshot = ScanSnapshot(project=project, dataset=dataset, **fields)
        handlers.store_created_snapshot(snapshot)
        return snapshot

    return make
