"""The record of one test run: what ran, when, and the three tables it produced."""

from __future__ import annotations

import json
import uuid
from dataclasses import dataclass
from datetime import datetime
from typing import TYPE_CHECKING, Any, Optional

import pandas as pd

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.test_config.entity_test import EntityTest

TIME_FORMAT = "%d%m%Y%H%M%S"
NO_RESULTS = "No compatible results found"


def _time_text(moment: Optional[datetime]) -> str:
    return "" if moment is None else moment.strftime(TIME_FORMAT)


def records_json(table: Any, drop_mask: bool = False, kinds: tuple = (pd.DataFrame,)) -> Any:
    """A table as a list of row objects in its JSON form; anything but a table as an empty object."""
    if not isinstance(table, kinds):
        return {}
    if drop_mask:
        table = table.drop(columns="mask")
    return json.loads(table.to_json(orient="records"))


def _rows(table: Any, drop_mask: bool = False) -> Any:
    if not isinstance(table, pd.DataFrame):
        return {}
    if drop_mask:
        table = table.drop(columns="mask")
    return table.to_dict(orient="records")


def result_tables_json(result: Any, kinds: tuple = (pd.DataFrame,)) -> Any:
    """The stored and published form of a result: its three tables as lists of row objects."""
    if not isinstance(result, tuple):
        return result
    return {"segments": records_json(result[0], drop_mask=True, kinds=kinds),
            "issues": records_json(result[1], kinds=kinds),
            "issue_summary": records_json(result[2], kinds=kinds)}


@dataclass
class EntityTestResult:
    run_id: uuid.UUID
    test_name: str
    test_params: dict[str, Any]
    test_started: Optional[datetime]
    test_finished: Optional[datetime] = None
    test_ran: bool = False
    result: Any = None
    pipeline: Optional[str] = None
    project: Optional[str] = None
    rca_config: Any = None
    test: Optional[EntityTest] = None

    def __hash__(self) -> int:
        return hash(self.run_id.int)

    def _common(self) -> dict[str, Any]:
        self.format_issue_summary()
        return {
            "run_id": str(self.run_id),
            "test_name": self.test_name,
            "test_params": self.test_params,
            "test_started": _time_text(self.test_started),
            "test_finished": _time_text(self.test_finished),
            "test_ran": self.test_ran,
        }

    def to_dict(self) -> dict[str, Any]:
        data = self._common()
        result = self.result
        if isinstance(result, tuple):
            result = {"segments": _rows(result[0], drop_mask=True), "issues": _rows(result[1]),
                      "issue_summary": _rows(result[2])}
        data.update(result=result, pipeline=self.pipeline, project=self.project, rca_config=self.rca_config)
        return data

    def to_json(self) -> str:
        data = self._common()
        rca_config = None if self.rca_config is None else json.loads(self.rca_config.model_dump_json())
        data.update(result=result_tables_json(self.result), pipeline=self.pipeline, project=self.project,
                    rca_config=rca_config)
        return json.dumps(data)

    def format_issue_summary(self) -> None:
        """A method that formats the 'metric' and 'measure' columns in 'issue_summary' to the respective function names."""
        if not isinstance(self.result, tuple):
            return
        summary = self.result[2]
        if not isinstance(summary, pd.DataFrame):
            return
        for column in ("metric", "measure"):
            if column in summary.columns:
                try:
                    summary[column] = [cell.__name__ for cell in summary[column]]
                except Exception:
                    pass  # a cell without a name (null, text): the column stays as it is

    def get_results_features(self) -> set:
        """Return the features present in the issues in the result."""
        issues = self.result[1]
        if isinstance(issues, pd.DataFrame) and "feature" in issues.columns:
            return {feature for feature in issues["feature"] if feature is not None}
        return set()

    def get_test_results_summary(self, terminal_features_set: Optional[set] = None,
                                 features_grouped: bool = False) -> dict[str, Any]:
        if self.test is None:
            return {}
        details = self.test.get_test_details()
        summary_table = self.result[2]
        summary: Any
        if isinstance(summary_table, pd.DataFrame):
            summary = {}
            # An empty summary table (a test that checked nothing) summarises to nothing.
            if len(summary_table):
                first = summary_table.iloc[0]
                summary["issue"] = first["name"]
                summary["features"] = list(first["features"])
                summary["measure"] = first["measure"]
                issues = self.result[1]
                if isinstance(issues, pd.DataFrame) and len(issues):
                    # Not every test's issues carry both (the z-score test has no threshold per
                    # issue): a missing column is no value to report, not a failed summary.
                    first_issue = issues.iloc[0]
                    if "value" in issues.columns:
                        summary["value"] = first_issue["value"]
                    if "threshold" in issues.columns:
                        summary["thresholds"] = first_issue["threshold"]
        else:
            summary = NO_RESULTS
        details["results_summary"] = summary
        details["terminal_features_set"] = terminal_features_set
        details["features_grouped"] = features_grouped
        return details

    def number_of_issues(self) -> int:
        if self.result is None:
            return 0
        issues = self.result[1]
        return len(issues) if isinstance(issues, pd.DataFrame) else 0
