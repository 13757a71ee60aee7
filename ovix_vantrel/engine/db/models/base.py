"""The declarative base of the engine database; the library's database has its own."""

from sqlalchemy.orm import DeclarativeBase


class Base(DeclarativeBase):
    pass
