"""Projects: open, names, text forms, KPIs and their storage."""

import json
import types

import pandas as pd
import pytest

from ovix_vantrel.core import projects
from ovix_vantrel.core.db.events import Events, add_global_handler, remove_global_handler
from ovix_vantrel.core.db.models import ChartSubmission
from ovix_vantrel.core.db.models import Project as ProjectRecord
from ovix_vantrel.core.projects import Project, get_all_projects
from ovix_vantrel.core.snapshots import (
    EmbeddingsSnapshotManager,
    RecommenderSnapshotManager,
    SnapshotManager,
    TimeseriesSnapshotManager,
)

KPI_KEYS = [
    "nr_issues_found", "nr_issues_tested", "nr_pipelines_run", "types_pipeline_run", "data_pipeline_kpis",
    "debias_pipeline_kpis", "percentage_fn_privileged", "percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel",
    "additional_good_customers_potential_gain", "decrease_in_diff_priv_unpriv_due_mislabel",
    "decrease_in_nr_customers_mislabeled_due_bias", "percentage_capture_additional_good_customers",
]
DATA_KPIS = {"percentage_fn_privileged": 0.1, "percentage_fn_unprivileged": 0.3, "diff_priv_unpriv_due_mislabel": 0.2,
             "additional_good_customers_potential_gain": 12}
DEBIAS_KPIS = {"decrease_in_diff_priv_unpriv_due_mislabel": 0.05, "decrease_in_nr_customers_mislabeled_due_bias": 4,
               "percentage_capture_additional_good_customers": 0.5}


@pytest.fixture
def events():
    seen = []

    def record(event, *args):
        seen.append(event)

    add_global_handler(record)
    yield seen
    remove_global_handler(record)


def test_open_creates_once_then_finds_the_stored_project(db, events):
    first = projects.open("churn")
    assert first.id is not None and events.count(Events.PROJECT_CREATED) == 1
    again = projects.open("churn", create_if_missing=False)
    assert again.id == first.id and db.query(ProjectRecord).count() == 1
    assert isinstance(again.snapshots, SnapshotManager) and again.snapshots._project is again
    assert isinstance(again.recommender_snapshots, RecommenderSnapshotManager)
    assert isinstance(again.embeddings_snapshots, EmbeddingsSnapshotManager)
    assert isinstance(again.timeseries_snapshots, TimeseriesSnapshotManager)


@pytest.mark.parametrize("name", ["", "semi;colon 'single' \"double\" [x]", "caf\u00e9 \u65e5\u672c", "churn \ud800",
                                  "caf\udce9 (read with surrogateescape)"])
def test_a_name_opened_again_is_the_one_project_stored(db, name):
    first = projects.open(name)
    again = projects.open(name)
    assert again.id == first.id and again == first and len({first, again}) == 1
    assert projects.open(name, create_if_missing=False).id == first.id
    assert db.query(ProjectRecord).count() == 1


@pytest.mark.parametrize("name", [123, None, ["churn"]])
def test_open_refuses_a_name_that_is_not_text_and_stores_nothing(db, name):
    with pytest.raises(TypeError, match=r"^projects.open\(\) takes the project's name as text, not the "):
        projects.open(name)
    assert db.query(ProjectRecord).count() == 0


def test_open_without_creating_refuses_an_unknown_name(db):
    with pytest.raises(FileNotFoundError, match=r"^No existing project 'nope'$"):
        projects.open("nope", create_if_missing=False)
    assert db.query(ProjectRecord).count() == 0


@pytest.mark.parametrize(
    "name, project_id, text, page",
    [
        ("churn", "abc", '<OVIX:Project [abc] "churn">', "\n<h3>churn</h3>\n<p>Project ID: abc</p>\n"),
        ("churn", None, '<OVIX:Project [None] "churn">', "\n<h3>churn</h3>\n<p>Project ID: None</p>\n"),
        ('<script>alert("x")</script>', "<b>", '<OVIX:Project [<b>] "<script>alert("x")</script>">',
         "\n<h3>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;</h3>\n<p>Project ID: &lt;b&gt;</p>\n"),
    ],
)
def test_text_forms(name, project_id, text, page):
    project = Project(name, _id="stored")
    project.id = project_id
    assert (repr(project), project._repr_html_()) == (text, page)


def test_projects_are_equal_by_name_and_renames_are_stored(db, events):
    project = projects.open("a")
    assert project == Project("a", _id="other") and hash(project) == hash("a") and project != "a"
    events.clear()
    project.name = "a"
    assert events == []
    project.name = "b"
    project.selection_criteria = "age > 30"
    assert events.count(Events.PROJECT_UPDATED) == 2
    db.expire_all()
    record = db.get(ProjectRecord, project.id)
    assert (record.name, record.selection_criteria) == ("b", "age > 30")


def test_get_all_projects_keeps_one_project_per_name(db):
    db.add_all([ProjectRecord(id="p1", name="same"), ProjectRecord(id="p2", name="same", deleted=True),
                ProjectRecord(id="p3", name="other")])
    db.commit()
    assert sorted(p.name for p in get_all_projects()) == ["other", "same"]
    assert projects.open("same").id in {"p1", "p2"} and db.query(ProjectRecord).count() == 3


def test_from_json_without_an_id_stores_a_new_project(db):
    assert Project.from_json({"name": "fresh", "id": None}).id is not None
    assert Project.from_json({"name": "kept", "id": "x"}).id == "x"
    assert db.query(ProjectRecord).count() == 1


def test_new_project_has_the_thirteen_kpis_in_order(db):
    project = projects.open("kpis")
    assert list(json.loads(project.get_kpis())) == KPI_KEYS
    assert project.get_kpis() == json.dumps(project.kpis, indent=2)
    assert project.get_kpis_dataframe().shape == (0, 0)
    given = {"nr_issues_found": 5}
    assert Project("given", _id="g", _kpis=given).kpis is given and list(given) == KPI_KEYS


def test_update_kpis_folds_reports_and_stores_them_with_the_project(db, events):
    project = projects.open("kpis")
    final = types.SimpleNamespace(assigned=0)
    final.assign_final = lambda: setattr(final, "assigned", final.assigned + 1)
    events.clear()
    project.update_kpis(["a", "b", "a"], nr_pipelines_run=2, nr_issues_found=3, nr_issues_tested=0,
                        data_pipeline_kpis=dict(DATA_KPIS))
    project.update_kpis(types_pipeline_run=["b"], nr_issues_found=3, data_pipeline_kpis=dict(DATA_KPIS, extra=1),
                        debias_pipeline_kpis=DEBIAS_KPIS, pipeline_object=final)
    kpis = project.kpis
    assert sorted(kpis["types_pipeline_run"]) == ["a", "b"] and final.assigned == 1
    assert (kpis["nr_pipelines_run"], kpis["nr_issues_found"], kpis["nr_issues_tested"]) == (2, 6, 0)
    assert kpis["additional_good_customers_potential_gain"] == 12 and kpis["percentage_capture_additional_good_customers"] == 0.5
    assert events.count(Events.PROJECT_KPIS_UPDATED) == 2
    table = project.get_kpis_dataframe()
    assert list(table.index) == [0, 1, 2] and table.loc[1, "extra"] == 1 and pd.isna(table.loc[0, "extra"])
    # Stored with the project: a project opened again starts from them.
    assert projects.open("kpis").kpis == json.loads(json.dumps(kpis))


def test_update_kpis_stops_at_a_missing_headline_without_an_event(db, events):
    project = projects.open("kpis")
    events.clear()
    partial = {key: 1 for key in list(DEBIAS_KPIS)[:2]}
    with pytest.raises(KeyError, match="percentage_capture_additional_good_customers"):
        project.update_kpis(debias_pipeline_kpis=partial, pipeline_object=types.SimpleNamespace(assign_final=lambda: None))
    assert project.kpis["decrease_in_nr_customers_mislabeled_due_bias"] == 1 and events == []


def test_submit_data_summary_charts_the_frame(db):
    project = projects.open("summary")
    frame = pd.DataFrame({"age": [20, 30, 40, 50], "city": ["a", "b", "a", "b"], "label": [0, 1, 0, 1]})
    summary = project.submit_data_summary(frame)
    assert list(summary) == ["age", "city", "label"]
    assert db.query(ChartSubmission).one().summary == json.loads(json.dumps(summary))
