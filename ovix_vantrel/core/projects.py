"""Define user facing project API"""

from __future__ import annotations

import functools
import html
import json
from typing import TYPE_CHECKING, Any, Dict, List, Optional

import pandas as pd

from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.db.database_faults import refuse_if_damaged
from ovix_vantrel.core.db.events import Events, handle_event
from ovix_vantrel.core.db.stored_projects import find_stored_project, stored_text
from ovix_vantrel.core.snapshots import SnapshotManager

# The records, SQLAlchemy and charting load with the first call that needs them (`open` of a new project is one).
if TYPE_CHECKING:
    from sqlalchemy.orm import Session

    from ovix_vantrel.core.db.models import Project as ProjectRecord
    from ovix_vantrel.core.snapshots import EmbeddingsSnapshotManager, RecommenderSnapshotManager, TimeseriesSnapshotManager

__all__ = ["open", "get_all_projects"]

# The KPI keys every project carries, in this order, with their initial values.
_INITIAL_KPIS: Dict[str, Any] = {
    "nr_issues_found": 0,
    "nr_issues_tested": 0,
    "nr_pipelines_run": 0,
    "types_pipeline_run": list,
    "data_pipeline_kpis": list,
    "debias_pipeline_kpis": list,
    "percentage_fn_privileged": 0,
    "percentage_fn_unprivileged": 0,
    "diff_priv_unpriv_due_mislabel": 0,
    "additional_good_customers_potential_gain": 0,
    "decrease_in_diff_priv_unpriv_due_mislabel": 0,
    "decrease_in_nr_customers_mislabeled_due_bias": 0,
    "percentage_capture_additional_good_customers": 0,
}
_DATA_HEADLINES = (
    "percentage_fn_privileged",
    "percentage_fn_unprivileged",
    "diff_priv_unpriv_due_mislabel",
    "additional_good_customers_potential_gain",
)
_DEBIAS_HEADLINES = (
    "decrease_in_diff_priv_unpriv_due_mislabel",
    "decrease_in_nr_customers_mislabeled_due_bias",
    "percentage_capture_additional_good_customers",
)


class Project:
    """OVIX Project object"""

    def __init__(
        self,
        name: str,
        _id: Optional[str] = None,
        _kpis: Optional[Dict[str, Any]] = None,
        selection_criteria: Optional[str] = None,
    ) -> None:
        self._name = name
        self.id = _id
        self.snapshots = SnapshotManager(self)
        self.run_validated = False
        self.kpis: Dict[str, Any] = _kpis if _kpis else {}
        for key, initial in _INITIAL_KPIS.items():
            if key not in self.kpis:
                self.kpis[key] = initial() if callable(initial) else initial
        self._selection_criteria = selection_criteria
        if _id is None:
            handle_event(Events.PROJECT_CREATED, self)

    # The side families and what their scans need load when a project first uses one.
    @functools.cached_property
    def recommender_snapshots(self) -> RecommenderSnapshotManager:
        from ovix_vantrel.core.snapshots.recommender_snapshots import RecommenderSnapshotManager

        return RecommenderSnapshotManager(self)

    @functools.cached_property
    def embeddings_snapshots(self) -> EmbeddingsSnapshotManager:
        from ovix_vantrel.core.snapshots.embeddings_snapshots import EmbeddingsSnapshotManager

        return EmbeddingsSnapshotManager(self)

    @functools.cached_property
    def timeseries_snapshots(self) -> TimeseriesSnapshotManager:
        from ovix_vantrel.core.snapshots.timeseries_snapshot import TimeseriesSnapshotManager

        return TimeseriesSnapshotManager(self)

    @property
    def name(self) -> str:
        return self._name

    @name.setter
    def name(self, value: str) -> None:
        if value != self._name:
            self._name = value
            handle_event(Events.PROJECT_UPDATED, self)

    @property
    def selection_criteria(self) -> Optional[str]:
        return self._selection_criteria

    @selection_criteria.setter
    def selection_criteria(self, value: Optional[str]) -> None:
        if value != self._selection_criteria:
            self._selection_criteria = value
            handle_event(Events.PROJECT_UPDATED, self)

    def __repr__(self) -> str:
        return "<OVIX:Project [" + str(self.id) + '] "' + str(self.name) + '">'

    def _repr_html_(self) -> str:
        """HTML Representation of our project for displaying in notebooks"""
        # Names come from users: escaped, so a name cannot add markup or script to the page.
        return (
            "\n<h3>"
            + html.escape(str(self.name))
            + "</h3>\n<p>Project ID: "
            + html.escape(str(self.id))
            + "</p>\n"
        )

    @classmethod
    def from_record(cls, record: ProjectRecord) -> "Project":
        return cls(
            name=record.name, _id=record.id, _kpis=record.kpis, selection_criteria=record.selection_criteria
        )

    @classmethod
    def from_json(cls, record: Dict[str, Any]) -> "Project":
        return cls(name=record["name"], _id=record["id"])

    def __eq__(self, o: object) -> bool:
        if not isinstance(o, Project):
            return False
        # As stored: a name read back holds its lone surrogates as escapes.
        return stored_text(self.name) == stored_text(o.name)

    def __hash__(self) -> int:
        return hash(stored_text(self._name))

    def _get_project_record(self, session: Session) -> Optional[ProjectRecord]:
        from ovix_vantrel.core.db.models import Project as ProjectRecord

        return session.get(ProjectRecord, self.id)

    # ------------------------------------------------------------ KPIs

    def get_initial_pipeline(self) -> None:
        return None

    def get_final_pipeline(self) -> None:
        return None

    def update_kpis(
        self,
        types_pipeline_run: Optional[List[str]] = None,
        nr_pipelines_run: Optional[int] = None,
        nr_issues_found: Optional[int] = None,
        nr_issues_tested: Optional[int] = None,
        data_pipeline_kpis: Optional[Dict[str, Any]] = None,
        debias_pipeline_kpis: Optional[Dict[str, Any]] = None,
        pipeline_object: Any = None,
    ) -> None:
        """Fold one pipeline report into the project's KPIs, which are stored with the project."""
        kpis = self.kpis
        if types_pipeline_run:
            kpis["types_pipeline_run"].extend(types_pipeline_run)
        kpis["types_pipeline_run"] = list(set(kpis["types_pipeline_run"]))
        if nr_pipelines_run:
            kpis["nr_pipelines_run"] += nr_pipelines_run
        if nr_issues_found:
            kpis["nr_issues_found"] += nr_issues_found
        if nr_issues_tested:
            kpis["nr_issues_tested"] += nr_issues_tested
        if data_pipeline_kpis:
            kpis["data_pipeline_kpis"].append(data_pipeline_kpis)
        if debias_pipeline_kpis:
            kpis["debias_pipeline_kpis"].append(debias_pipeline_kpis)
        if debias_pipeline_kpis and not self.get_final_pipeline():
            pipeline_object.assign_final()
            for key in _DEBIAS_HEADLINES:
                kpis[key] = debias_pipeline_kpis[key]
        if data_pipeline_kpis and not self.get_initial_pipeline():
            for key in _DATA_HEADLINES:
                kpis[key] = data_pipeline_kpis[key]
        handle_event(Events.PROJECT_KPIS_UPDATED, self, self.kpis)

    def get_kpis(self) -> str:
        """Get all KPIs from the project"""
        return json.dumps(self.kpis, indent=2)

    def get_kpis_dataframe(self) -> pd.DataFrame:
        """Return a DataFrame with kpis from the DataPipelines and DebiasPipelines"""
        frames = []
        for key in ("data_pipeline_kpis", "debias_pipeline_kpis"):
            reports = self.kpis.get(key)
            frames.append(pd.DataFrame(reports) if reports else pd.DataFrame())
        return pd.concat(frames).reset_index(drop=True)

    # ------------------------------------------------------------ data summary

    def submit_data_summary(self, data: pd.DataFrame) -> Dict[str, Any]:
        """Create histogram data and submit to remote dashboard"""
        from ovix_vantrel.core.charting import generate_summary_histograms

        # The histograms are computed by a dataset: one of the frame's rows, its last column the target.
        dataset = SimpleDatasetBuilder.from_split_dataframes(training=data, target_feature=data.columns[-1]).build()
        return generate_summary_histograms(dataset)


def get_all_projects() -> List[Project]:
    """Return a list of all projects"""
    from ovix_vantrel.core.db.models import Project as ProjectRecord
    from ovix_vantrel.core.db.models import get_session

    session = get_session()
    projects: Dict[Project, None] = {}
    for record in session.query(ProjectRecord).all():
        if record is None:  # a row whose key reads as missing
            refuse_if_damaged(session)
            continue
        projects.setdefault(Project.from_record(record), None)
    return list(projects)


def open(name: str, create_if_missing: bool = True) -> Project:  # noqa: A001 - the library's entry point
    """Open the project of that name; create it unless told not to."""
    if not isinstance(name, str):
        # Names are stored and compared as text: a number would be stored under a name other than the one asked for.
        raise TypeError(
            f"projects.open() takes the project's name as text, not the {type(name).__name__} {name!r}: "
            f"write projects.open({str(name)!r})."
        )
    stored = find_stored_project(name)
    if stored is not None:
        project_id, kpis, selection_criteria = stored
        return Project(name, _id=project_id, _kpis=kpis, selection_criteria=selection_criteria)
    for project in get_all_projects():
        if project.name == stored_text(name):
            return project
    if create_if_missing:
        return Project(name)
    raise FileNotFoundError("No existing project '" + str(name) + "'")
