from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from ovix_vantrel.core.pipelines.pipeline import Pipeline

# Heavy values a run can rebuild; a pickled store leaves them out at every level of its chain.
NO_PICKLE_ITEMS = {"model", "dataset", "repaired_datasets"}


class Store:
    """A very basic store implementation

    Presently an in-memory store.
    """

    def __init__(self, parent_store: Store | None = None):
        object.__setattr__(self, "_db", {})
        object.__setattr__(self, "_parent_store", parent_store)
        object.__setattr__(self, "_pipeline_name", None)

    def __setattr__(self, name: str, value: object) -> None:
        if name == "_pipeline_name":
            object.__setattr__(self, name, value)
            return
        object.__getattribute__(self, "_db")[name] = value

    def __getattr__(self, name: str) -> object:
        # Only reached when ordinary lookup fails, i.e. for stored keys and the alias.
        if name == object.__getattribute__(self, "_pipeline_name"):
            return self
        db = object.__getattribute__(self, "_db")
        if name in db:
            return db[name]
        parent = object.__getattribute__(self, "_parent_store")
        if parent is not None:
            return getattr(parent, name)
        raise AttributeError(name)

    def __delattr__(self, name: str) -> None:
        db = object.__getattribute__(self, "_db")
        if name not in db:
            raise AttributeError(name)
        del db[name]

    def get(self, name: str, default: object) -> object:
        try:
            return getattr(self, name)
        except AttributeError:
            return default

    def set_default(self, field, default_value):
        try:
            getattr(self, field)
        except AttributeError:
            setattr(self, field, default_value)

    def set_pipeline(self, pipeline: Pipeline):
        self._pipeline_name = pipeline.name.lower()

    def __getstate__(self) -> dict:
        db = object.__getattribute__(self, "_db")
        return {
            "_db": {key: value for key, value in db.items() if key not in NO_PICKLE_ITEMS},
            "_pipeline_name": object.__getattribute__(self, "_pipeline_name"),
            "_parent_store": object.__getattribute__(self, "_parent_store"),
        }

    def __setstate__(self, state: dict):
        # The constructor does not run on restore, so the fields do not exist yet.
        object.__getattribute__(self, "__dict__").update(state)
