"""The mechanism both state registries share: an ordered table from a type to a state class."""

from __future__ import annotations

import logging
import sys
import threading
from typing import TYPE_CHECKING, Any, Callable, TypedDict, TypeVar
from uuid import UUID

from typing_extensions import NotRequired

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner.base_state_objects import FunctionMapping

C = TypeVar("C", bound=type)


def registering_decorator(registry: dict[type, Any], logger: logging.Logger, atype: type) -> Callable[[C], C]:
    """A class decorator that maps ``atype`` to the decorated class, which it returns unchanged."""

    def inner_wrapper(wrapped_class: C) -> C:
        if atype in registry:
            logger.warning(
                "Registered class for " + str(atype) + " already exists. Replacing it with " + str(wrapped_class)
            )
        # An existing key keeps its position: earlier keys still win for shared base types.
        registry[atype] = wrapped_class
        return wrapped_class

    return inner_wrapper


def first_registered_match(registry: dict[type, Any], value: Any) -> Any | None:
    """The class of the earliest registered type of which ``value`` is an instance."""
    for registered, wrapped_class in registry.items():
        if _is_instance(value, registered):
            return wrapped_class
    return None


def _is_instance(value: Any, registered: type) -> bool:
    """isinstance, for the values a traced script holds: an object that cannot say what it is (a
    mock still being built, a proxy whose `__class__` raises) is an instance of no registered type."""
    try:
        return isinstance(value, registered)
    except Exception:
        return False


def _accepts(state_class: Any, value: Any) -> bool:
    """Whether the class takes the value: a class may refuse values of its type that hold no data."""
    accepts = getattr(state_class, "accepts_value", None)
    return accepts is None or accepts(value)


def _loaded(module_name: str) -> bool:
    """Whether the module is imported and done running: a module still importing (the scanned
    script's import traced halfway) may not hold its classes yet."""
    module = sys.modules.get(module_name)
    if module is None:
        return False
    spec = getattr(module, "__spec__", None)
    return not getattr(spec, "_initializing", False)


class StateParams(TypedDict):
    """What a state class is constructed from."""

    state_id: NotRequired[UUID]
    names: NotRequired[set[str]]
    state_name: NotRequired[str]
    line_no: int
    value: Any
    parent: NotRequired[Any]
    parent_func_mapping: NotRequired[FunctionMapping]
    func_stack: NotRequired[tuple[str, ...]]
    node: NotRequired[Any]


class TypeRegistry:
    """Type -> state class, tried by instance test in registration order.

    Each subclass keeps its own ``registry`` table and ``logger``, and its own list of the
    libraries whose types it registers once the process has imported them (``on_import``).
    """

    registry: dict[type, Any]
    logger: logging.Logger
    # Per subclass: the declared libraries in declaration order, and those not registered yet.
    _declared: list[tuple[str, Callable[[], list[tuple[type, Any]]]]]
    _pending: list[tuple[str, Callable[[], list[tuple[type, Any]]]]]
    _ranks: dict[type, int]
    _lock = threading.Lock()

    @classmethod
    def on_import(cls, module_name: str) -> Callable[[Callable[[], list[tuple[type, Any]]]], Any]:
        """Declares a function that gives the (type, state class) pairs of one library; they are
        registered once ``module_name`` is loaded, in declaration order among the declared ones.

        Importing a library costs seconds for the large ones; a script that never imports a
        library can hold none of its objects, so its types are looked up only once it has."""

        def declare(pairs: Callable[[], list[tuple[type, Any]]]) -> Any:
            cls._declared.append((module_name, pairs))
            cls._pending.append((module_name, pairs))
            return pairs

        return declare

    @classmethod
    def register_imported(cls) -> bool:
        """Registers the types of every declared library that is loaded now; True when any was."""
        if not cls._any_pending_loaded():
            return False
        with cls._lock:
            ready = [entry for entry in cls._pending if _loaded(entry[0])]
            if not ready:
                return False
            for entry in ready:
                cls._pending.remove(entry)
                cls._sources()[entry] = sys.modules.get(entry[0])
                try:
                    found = entry[1]()
                except Exception as error:  # a half-installed library: its objects stay unrecorded
                    cls.logger.debug("State types of %s not registered: %s", entry[0], error)
                    continue
                rank = cls._declared.index(entry)
                for atype, state_class in found:
                    cls._ranks.setdefault(atype, rank)
                    registering_decorator(cls.registry, cls.logger, atype)(state_class)
            # Declaration order, whatever order the script imported the libraries in; types
            # registered directly come after the declared ones, in their own order.
            ordered = sorted(cls.registry.items(), key=lambda item: cls._ranks.get(item[0], len(cls._declared)))
            cls.registry.clear()
            cls.registry.update(ordered)
        return True

    @classmethod
    def _any_pending_loaded(cls) -> bool:
        # Asked for every state made: a library not yet imported at all is passed over by one lookup.
        modules = sys.modules
        for name, _ in cls._pending:
            if name in modules and _loaded(name):
                return True
        return False

    @classmethod
    def _sources(cls) -> dict[tuple, Any]:
        """Per subclass: each registered library's declaration -> the module its types were taken from."""
        if "_registered_sources" not in cls.__dict__:
            cls._registered_sources = {}
        return cls._registered_sources

    @classmethod
    def register_reimported(cls) -> None:
        """Declares again each library whose module has left the process's module cache or been
        replaced since its types were registered (a scanned script may delete it): its next import
        brings new types, which are registered then."""
        with cls._lock:
            sources = cls._sources()
            for entry, module in list(sources.items()):
                if sys.modules.get(entry[0]) is not module:
                    del sources[entry]
                    cls._pending.append(entry)

    @classmethod
    def registered_types(cls) -> list[type]:
        cls.register_imported()
        return list(cls.registry)

    @classmethod
    def register(cls, atype: type) -> Callable[[C], C]:
        return registering_decorator(cls.registry, cls.logger, atype)

    @classmethod
    def in_registry(cls, value: Any) -> bool:
        cls.register_imported()
        return first_registered_match(cls.registry, value) is not None

    @classmethod
    def state_class_for(cls, value: Any) -> Any | None:
        """The class a state of ``value`` would be made of; None when no state would be made."""
        cls.register_imported()
        state_class = first_registered_match(cls.registry, value)
        return state_class if state_class is not None and _accepts(state_class, value) else None

    @classmethod
    def _create(cls, what: str, kwargs: StateParams) -> Any | None:
        """An instance of the class registered for ``kwargs["value"]``; None, with a warning, if there is none."""
        value = kwargs["value"]
        cls.register_imported()
        state_class = first_registered_match(cls.registry, value)
        if state_class is None:
            cls.logger.warning(what + " for " + str(type(value)) + " does not exist in the registry")
            return None
        if not _accepts(state_class, value):
            cls.logger.debug(what + " not made: the " + str(type(value)) + " holds no data values")
            return None
        return state_class.build(**kwargs)
