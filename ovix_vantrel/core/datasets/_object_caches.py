"""Memoised methods whose cache belongs to the object they are called on."""

from __future__ import annotations

import functools
import threading
import types
import weakref
from typing import Any, Callable


class cached_per_object:  # noqa: N801 - used as a decorator, like functools.lru_cache
    """``functools.lru_cache(maxsize)`` on a method, with one cache for each object, which goes when the
    object goes.

    A cache on the method itself keys on the object and holds it, and with it everything it holds (a
    dataset's frames), for the life of the process, long after its owner dropped it. Here the object's
    cache keeps only a weak reference to it, and lives in a table keyed weakly by the object, so that
    neither keeps the other alive and a copy of the object starts with a cache of its own.
    ``obj.method.cache_clear()`` empties that object's cache alone."""

    def __init__(self, maxsize: int) -> None:
        self._maxsize = maxsize
        self._caches: "weakref.WeakKeyDictionary[Any, Callable[..., Any]]" = weakref.WeakKeyDictionary()
        self._making = threading.Lock()

    def __call__(self, method: Callable[..., Any]) -> "cached_per_object":
        self._method = method
        functools.update_wrapper(self, method)
        return self

    def __get__(self, instance: Any, owner: Any = None) -> Any:
        if instance is None:
            return self
        cached = self._caches.get(instance)
        if cached is None:
            with self._making:
                cached = self._caches.get(instance)
                if cached is None:
                    cached = self._caches[instance] = _object_cache(self._method, weakref.ref(instance), self._maxsize)
        return types.MethodType(cached, instance)


def _object_cache(method: Callable[..., Any], owner: "weakref.ref[Any]", maxsize: int) -> Callable[..., Any]:
    """The object's cache, as a function that binds to the object as the method does: `help()` and
    `inspect.signature` of ``obj.method`` show the method itself, and the bound method holds the object
    while a caller holds it, so the cache's weak reference is alive whenever it is called."""
    @functools.lru_cache(maxsize=maxsize)
    def cached(*args: Any, **kwargs: Any) -> Any:
        return method(owner(), *args, **kwargs)

    @functools.wraps(method)
    def call(_instance: Any, *args: Any, **kwargs: Any) -> Any:
        return cached(*args, **kwargs)

    call.cache_clear = cached.cache_clear  # type: ignore[attr-defined]
    call.cache_info = cached.cache_info  # type: ignore[attr-defined]
    return call
