"""Test runs logged in the engine database, and filtered queries over the log.

A filter key is a column name ("eq"), or a column name, an underscore and an operator word:
test_name, test_name_eq, test_started_ge, project_in, test_finished_between.
"""

from __future__ import annotations

import re
from typing import Any, Callable

import pandas as pd
from sqlalchemy import Select, and_, select
from sqlalchemy.orm import Session

from ovix_vantrel.core._nearest_names import with_nearest
from ovix_vantrel.engine.db.models import ModelTestLogs
from ovix_vantrel.engine.entities.results import EntityTestResult
from ovix_vantrel.engine.entities.results.entity_test_result import result_tables_json
from ovix_vantrel.engine.interfaces.db import StorageTestLogs

_KEY_PATTERN = re.compile(r"[a-zA-Z]+(_[a-zA-Z]+)*")


def _equal(column: Any, value: Any) -> Any:
    return column.is_(None) if value is None else column == value


def _between(column: Any, value: Any) -> Any:
    lower, upper = value
    return column.between(lower, upper)


class SQLiteStorageTestLogs(StorageTestLogs):
    operator_map: dict[str, Callable[[Any, Any], Any]] = {
        "eq": _equal,
        "ge": lambda column, value: column >= value,
        "gt": lambda column, value: column > value,
        "le": lambda column, value: column <= value,
        "lt": lambda column, value: column < value,
        "between": _between,
        "in": lambda column, value: column.in_(value),
    }

    def __init__(self, db_session: Session | None = None) -> None:
        if db_session is None:
            from ovix_vantrel.engine.db.db import get_session

            db_session = get_session()
        self.db_session = db_session

    def store(self, test_results: EntityTestResult | list[EntityTestResult]) -> None:
        if isinstance(test_results, EntityTestResult):
            rows = [self._get_model_from_entity(test_results)]
        elif isinstance(test_results, list):
            rows = [self._get_model_from_entity(result) for result in test_results]
        else:
            raise ValueError(f"'EntityTestResult' required as input, '{type(test_results)}' provided")
        self.db_session.add_all(rows)
        try:
            self.db_session.commit()
        except Exception:
            # The daemon keeps one session for its whole life: a failed transaction left open
            # would refuse every later request.
            self.db_session.rollback()
            raise

    def _get_model_from_entity(self, entity: EntityTestResult) -> ModelTestLogs:
        return ModelTestLogs(
            run_id=entity.run_id.bytes,
            test_name=entity.test_name,
            test_params=entity.test_params,
            test_started=entity.test_started,
            test_finished=entity.test_finished,
            result=_stored_result(entity.result),
            project=entity.project,
            pipeline=entity.pipeline,
        )

    def get(self, *args: Any, **kwargs: Any) -> list[ModelTestLogs]:
        statement = self._build_select_query(**kwargs)
        return [row[0] for row in self.db_session.execute(statement)]

    def _build_select_query(self, **kwargs: Any) -> Select:
        statement = select(ModelTestLogs)
        if kwargs:
            statement = statement.where(and_(*self._kwargs_to_operators(**kwargs)))
        return statement

    def _validate_query_kwarg(self, arg: str) -> None:
        rejection = TypeError(self._unknown_key_text(arg))
        if not _KEY_PATTERN.match(arg):
            raise rejection
        words = arg.split("_")
        if _is_column(arg):
            return
        if words[-1] in self.operator_map and _is_column("_".join(words[:-1])):
            return
        raise rejection

    def _unknown_key_text(self, arg: str) -> str:
        """The refusal of a filter key, with the key most likely meant and the fields there are."""
        columns = list(ModelTestLogs.__table__.columns.keys())
        keys = columns + [f"{column}_{operator}" for column in columns for operator in self.operator_map]
        return (f"get() got unexpected keyword argument {with_nearest(arg, keys)}: a filter key is a test-log "
                f"field ({', '.join(columns)}), alone or followed by one of "
                f"{', '.join('_' + operator for operator in self.operator_map)}")

    def _kwargs_to_operators(self, **kwargs: Any) -> list[Any]:
        conditions = []
        for key, value in kwargs.items():
            self._validate_query_kwarg(key)
            words = key.split("_")
            if words[-1] in self.operator_map and len(words) > 1 and _is_column("_".join(words[:-1])):
                column_name, operator = "_".join(words[:-1]), words[-1]
            else:
                column_name, operator = key, "eq"
            conditions.append(self.operator_map[operator](getattr(ModelTestLogs, column_name), value))
        return conditions


def _is_column(name: str) -> bool:
    # Only the table's columns filter: other members of the record (its methods, the mapper's
    # attributes) would reach the query as conditions the database cannot take.
    return name in ModelTestLogs.__table__.columns


def _stored_result(result: Any) -> Any:
    # A Series counts as a table here; its drop of "mask" fails as a frame without one would.
    return result_tables_json(result, kinds=(pd.DataFrame, pd.Series))
