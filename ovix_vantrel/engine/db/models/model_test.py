"""One logged test run."""

from __future__ import annotations

import uuid
from datetime import datetime
from typing import Any, Optional

from sqlalchemy import JSON, TIMESTAMP, LargeBinary, String
from sqlalchemy.orm import Mapped, mapped_column

from ovix_vantrel.engine.db.models._ids import ascii85_text, iso_text
from ovix_vantrel.engine.db.models.base import Base


def _new_run_id() -> bytes:
    return uuid.uuid4().bytes


class ModelTestLogs(Base):
    __tablename__ = "test_logs"

    run_id: Mapped[bytes] = mapped_column(LargeBinary, primary_key=True, default=_new_run_id)
    test_name: Mapped[Optional[str]] = mapped_column(String)
    test_params: Mapped[Optional[Any]] = mapped_column(JSON)
    test_started: Mapped[Optional[datetime]] = mapped_column(TIMESTAMP)
    test_finished: Mapped[Optional[datetime]] = mapped_column(TIMESTAMP)
    result: Mapped[Optional[Any]] = mapped_column(JSON)
    project: Mapped[Optional[str]] = mapped_column(String)
    pipeline: Mapped[Optional[str]] = mapped_column(String)

    def to_json(self) -> dict[str, Any]:
        return {
            "run_id": ascii85_text(self.run_id),
            "test_name": self.test_name,
            "test_params": self.test_params,
            "test_started": None if self.test_started is None else iso_text(self.test_started),
            "test_finished": None if self.test_finished is None else iso_text(self.test_finished),
            "result": self.result,
            "project": self.project,
            "pipeline": self.pipeline,
        }
