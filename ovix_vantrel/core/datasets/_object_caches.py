"""Memoised methods whose cache belongs to the object they are called on."""

from __future__ import annotations

import functools
import threading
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
        return _BoundCache(cached, instance)


def _object_cache(method: Callable[..., Any], owner: "weakref.ref[Any]", maxsize: int) -> Callable[..., Any]:
    @functools.lru_cache(maxsize=maxsize)
    def cached(*args: Any, **kwargs: Any) -> Any:
        return method(owner(), *args, **kwargs)

    return cached


class _BoundCache:
    """The object's cache as its method: it holds the object while a caller holds it, as a bound method
    does, so that the cache's weak reference is alive whenever it is called."""

    __slots__ = ("_cache", "_instance")

    def __init__(self, cache: Any, instance: Any) -> None:
        self._cache = cache
        self._instance = instance

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return self._cache(*args, **kwargs)

    def cache_clear(self) -> None:
        self._cache.cache_clear()

    def cache_info(self) -> Any:
        return self._cache.cache_info()
