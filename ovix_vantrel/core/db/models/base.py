from sqlalchemy.orm import DeclarativeBase


# The record modules keep their annotations as objects (no `from __future__ import annotations`): the
# mapping reads every column's type from them, and postponed ones it would first evaluate from their text.
class Base(DeclarativeBase):
    pass
