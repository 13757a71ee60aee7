"""Defines the user record"""

from datetime import datetime
from typing import TYPE_CHECKING, Optional

from sqlalchemy import TIMESTAMP, Boolean, Integer, String
from sqlalchemy.exc import NoResultFound
from sqlalchemy.orm import Mapped, Session, mapped_column, validates

from ovix_vantrel.core.db.models._columns import utcnow
from ovix_vantrel.core.db.models.base import Base

if TYPE_CHECKING:
    from ovix_vantrel.core.db.models.contributor import Contributor
    from ovix_vantrel.core.db.models.project import Project


class User(Base):
    __tablename__ = "users"

    id: Mapped[int] = mapped_column(Integer, primary_key=True, index=True)
    username: Mapped[Optional[str]] = mapped_column(String)
    # Kept so that databases shared with other tools keep their schema; this
    # library never stores a password in it (see ``_refuse_password``).
    password: Mapped[Optional[str]] = mapped_column(String)
    full_name: Mapped[Optional[str]] = mapped_column(String)
    is_active: Mapped[Optional[bool]] = mapped_column(Boolean, default=True, server_default="true")
    roles: Mapped[Optional[str]] = mapped_column(String)
    created: Mapped[Optional[datetime]] = mapped_column(TIMESTAMP, default=utcnow)
    modified: Mapped[Optional[datetime]] = mapped_column(TIMESTAMP, onupdate=utcnow)

    if TYPE_CHECKING:
        projects: list[Project]
        users: list[Contributor]

    @validates("password")
    def _refuse_password(self, _key: str, value: Optional[str]) -> Optional[str]:
        if value is not None:
            raise ValueError(
                "User.password must stay empty: the library database does not store passwords"
            )
        return value

    @classmethod
    def get_current_user(cls, session: Session) -> "User":
        """Default user is 'demo'"""
        try:
            return session.query(cls).filter(cls.username == "demo").one()
        except NoResultFound:
            user = cls(username="demo")
            session.add(user)
            # Given its id now; it commits with the record the caller makes for it (a new project's
            # first write puts both in the file at once).
            session.flush()
            return user

    @property
    def rolenames(self) -> list[str]:
        if self.roles is None:
            return []
        return self.roles.split(",")

    @classmethod
    def lookup(cls, username: str) -> Optional["User"]:
        from ovix_vantrel.core.db.models.session import get_session

        return get_session().query(cls).filter(cls.username == username).one_or_none()

    @classmethod
    def identify(cls, user_id: int) -> Optional["User"]:
        from ovix_vantrel.core.db.models.session import get_session

        return get_session().get(cls, user_id)

    @property
    def identity(self) -> Optional[int]:
        return self.id

    def __repr__(self) -> str:
        return f'<User [{self.id}] {self.username} "{self.full_name}">'

    def __json__(self) -> tuple[str, ...]:
        return ("id", "username", "full_name", "is_active", "roles")
