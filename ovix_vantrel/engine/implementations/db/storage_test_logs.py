"""Test runs logged in the engine database, and filtered queries over the log.

A filter key is a column name ("eq"), or a column name, an underscore and an operator word:
test_name, test_name_eq, test_started_ge, project_in, test_finished_between.
"""

from __future__ import annotations

import base64
import binascii
import re
import uuid
from datetime import datetime
from typing import Any, Callable

import pandas as pd
from sqlalchemy import Select, and_, select
from sqlalchemy.orm import Session

from ovix_vantrel.core._nearest_names import with_nearest
from ovix_vantrel.engine.db.models import ModelTestLogs
from ovix_vantrel.engine.db.serializer import JSONText, json_serializer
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
        self._add(rows)

    def _add(self, rows: list[ModelTestLogs]) -> None:
        self.db_session.add_all(rows)
        try:
            self.db_session.commit()
        except Exception:
            # The daemon keeps one session for its whole life: a failed transaction left open
            # would refuse every later request.
            self.db_session.rollback()
            raise

    def _get_model_from_entity(self, entity: EntityTestResult) -> ModelTestLogs:
        return _model_of(entity)

    def get(self, *args: Any, **kwargs: Any) -> list[ModelTestLogs]:
        statement = self._build_select_query(**kwargs)
        try:
            return [row[0] for row in self.db_session.execute(statement)]
        except Exception as error:
            self.db_session.rollback()  # as a failed store: the session serves the next request
            if isinstance(error, ValueError):  # a stored value that reads no more: a JSON text cut, a date
                from ovix_vantrel.engine.db.db import unreadable_history_error

                raise unreadable_history_error(error) from None
            raise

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
            if column_name == "run_id":
                value = _run_ids(key, value, operator)
            conditions.append(self.operator_map[operator](getattr(ModelTestLogs, column_name), value))
        return conditions


def _model_of(entity: EntityTestResult) -> ModelTestLogs:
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


def _is_column(name: str) -> bool:
    # Only the table's columns filter: other members of the record (its methods, the mapper's
    # attributes) would reach the query as conditions the database cannot take.
    return name in ModelTestLogs.__table__.columns


def _stored_result(result: Any) -> Any:
    # A Series counts as a table here; its drop of "mask" fails as a frame without one would.
    return result_tables_json(result, kinds=(pd.DataFrame, pd.Series))


def run_id_bytes(text: Any) -> bytes:
    """The stored form of a run id as a reply gives it (a UUID's text) or as the log gives it back (its
    Ascii85 text); ValueError for anything else."""
    if isinstance(text, str):
        with_dashes = len(text) == 36 and text.count("-") == 4
        try:
            if with_dashes or len(text) == 32:
                return uuid.UUID(text).bytes
            raw = base64.a85decode(text)
        except (ValueError, binascii.Error):
            raw = b""
        if len(raw) == 16:
            return raw
    raise ValueError(f"{text!r} is not a run id: give the \"run_id\" of a test reply or of the test log")


def _run_ids(key: str, value: Any, operator: str) -> Any:
    if operator == "in" and isinstance(value, list):
        return [run_id_bytes(text) for text in value]
    if operator == "between" and isinstance(value, list) and len(value) == 2:
        return [run_id_bytes(text) for text in value]
    return None if value is None else run_id_bytes(value)


# A logged test run as it crosses from a process that runs the user's code to the daemon, which keeps the
# log: each field's name and the kinds of value it may have. Its parameters and result come as the JSON
# text the database keeps, so that the daemon stores a result of any size without decoding it.
_ROW_FIELDS = {"run_id": (str,), "test_name": (str, type(None)), "test_params": (str,),
               "test_started": (str, type(None)), "test_finished": (str, type(None)), "result": (str,),
               "project": (str, type(None)), "pipeline": (str, type(None))}
_JSON_FIELDS = ("test_params", "result")


def _time_text(moment: datetime | None) -> str | None:
    return None if moment is None else moment.isoformat()


def test_log_rows(test_results: EntityTestResult | list[EntityTestResult]) -> list[dict[str, Any]]:
    """The log rows of `test_results` as plain JSON values."""
    results = test_results if isinstance(test_results, list) else [test_results]
    rows = []
    for entity in results:
        if not isinstance(entity, EntityTestResult):
            raise ValueError(f"'EntityTestResult' required as input, '{type(entity)}' provided")
        model = _model_of(entity)
        rows.append({"run_id": model.run_id.hex(), "test_name": model.test_name,
                     "test_params": json_serializer(model.test_params),
                     "test_started": _time_text(model.test_started), "test_finished": _time_text(model.test_finished),
                     "result": json_serializer(model.result),
                     "project": model.project, "pipeline": model.pipeline})
    return rows


def _row_model(row: Any) -> ModelTestLogs:
    if not isinstance(row, dict) or set(row) != set(_ROW_FIELDS):
        raise ValueError("a test log row of another shape")
    for name, kinds in _ROW_FIELDS.items():
        if kinds is not None and not isinstance(row[name], kinds):
            raise ValueError(f"a test log row whose {name} is a {type(row[name]).__name__}")
    try:
        run_id = bytes.fromhex(row["run_id"])
        started, finished = (None if row[name] is None else datetime.fromisoformat(row[name])
                             for name in ("test_started", "test_finished"))
    except ValueError:
        raise ValueError("a test log row whose run id or times cannot be read") from None
    if len(run_id) != 16:
        raise ValueError("a test log row whose run id is not 16 bytes")
    params, result = (_json_text(row, name) for name in _JSON_FIELDS)
    return ModelTestLogs(run_id=run_id, test_name=row["test_name"], test_params=params,
                         test_started=started, test_finished=finished, result=result,
                         project=row["project"], pipeline=row["pipeline"])


def _json_text(row: dict, name: str) -> JSONText:
    """The row's JSON text `name`, checked (without the interpreter's lock) to be one JSON value."""
    from ovix_vantrel._native import json_outline

    try:
        data = row[name].encode()
        json_outline.outline(data, 0, len(data))
    except (UnicodeEncodeError, ValueError):
        raise ValueError(f"a test log row whose {name} is not JSON text") from None
    return JSONText(row[name])


def store_test_log_rows(rows: Any, db_session: Session | None = None) -> None:
    """Stores the rows `test_log_rows` gave (in another process); ValueError for rows of another shape."""
    if not isinstance(rows, list):
        raise ValueError("test log rows that are not a list")
    SQLiteStorageTestLogs(db_session)._add([_row_model(row) for row in rows])


class RelayedStorageTestLogs(StorageTestLogs):
    """The test log of a process that runs the user's code, which must not reach the database itself:
    each result goes to `send` as its rows, for the daemon to store; what `send` raises is the store's
    failure."""

    def __init__(self, send: Callable[[list[dict[str, Any]]], None]) -> None:
        self._send = send

    def store(self, test_results: EntityTestResult | list[EntityTestResult]) -> None:
        if not isinstance(test_results, (EntityTestResult, list)):
            raise ValueError(f"'EntityTestResult' required as input, '{type(test_results)}' provided")
        self._send(test_log_rows(test_results))

    def get(self, *args: Any, **kwargs: Any) -> list[ModelTestLogs]:
        raise NotImplementedError("the test log is read where it is kept: in the daemon")
