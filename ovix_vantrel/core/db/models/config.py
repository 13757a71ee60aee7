from typing import Any, Optional

from sqlalchemy import JSON, String
from sqlalchemy.exc import NoResultFound
from sqlalchemy.orm import Mapped, Session, mapped_column

from ovix_vantrel.core.db.models.base import Base


class ConfigItems:
    """Columns and operations of a "config" table; each database mixes it into its own base."""

    __tablename__ = "config"

    key: Mapped[str] = mapped_column(String, primary_key=True)
    value: Mapped[Optional[Any]] = mapped_column(JSON)

    CURRENT_PROJECT = "current-project"
    UUID = "uuid"
    TELEMETRY_ENABLED = "telemetry-enabled"

    def __str__(self) -> str:
        return f"<OVIX:Config {self.key}={self.value}>"

    @classmethod
    def get_current_project_id(cls, session: Session) -> Optional[int]:
        """Get the current project id"""
        try:
            return session.query(cls).filter(cls.key == cls.CURRENT_PROJECT).one().value
        except NoResultFound:
            return None

    @classmethod
    def get(cls, session: Session, key: str) -> Optional[str]:
        """Get configuration value
        :param session: db session
        :param key: Configuration item to fetch
        """
        entry = session.get(cls, key)
        return entry.value if entry is not None else None

    @classmethod
    def set(cls, session: Session, key: str, value: Optional[str]) -> None:
        """Set a configuration value and commit"""
        try:
            entry = session.get(cls, key)
            if entry is not None:
                entry.value = value
            else:
                session.add(cls(key=key, value=value))
            session.commit()
        except Exception:
            # A session left in a failed transaction refuses every later use; callers keep theirs.
            session.rollback()
            raise

class Config(ConfigItems, Base):
    """Persistent user configuration lives in this database"""
