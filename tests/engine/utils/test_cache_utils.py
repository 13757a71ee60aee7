from __future__ import annotations

import pytest

from ovix_vantrel.engine.utils import LRUCache


@pytest.mark.parametrize("maxlen", [0, -1])
def test_capacity_below_one_is_refused(maxlen):
    with pytest.raises(ValueError, match="maxlen must be at least 1."):
        LRUCache(maxlen)


def test_initial_items_must_fit():
    with pytest.raises(ValueError, match="items must not exceed maxlen."):
        LRUCache(2, {"a": 1, "b": 2, "c": 3})
    cache = LRUCache(2, {"a": 1, "b": 2})
    assert list(cache) == ["a", "b"] and cache.maxlen == 2


def _use(cache, operation, key):
    if operation == "lookup":
        cache[key]
    elif operation == "peek":
        cache.peek(key)
    elif operation == "get":
        cache.get(key)
    elif operation == "contains":
        assert key in cache
    elif operation == "replace":
        cache[key] = "new"


@pytest.mark.parametrize("operation", ["lookup", "peek", "get", "contains", "replace"])
def test_every_use_protects_a_key_from_eviction(operation):
    cache = LRUCache(2)
    cache["a"] = 1
    cache["b"] = 2
    _use(cache, operation, "a")
    assert len(cache) == 2  # a replaced value evicts nothing
    cache["c"] = 3
    assert list(cache) == ["a", "c"]


def test_capacity_one_evicts_the_previous_key():
    cache = LRUCache(1)
    cache["a"] = 1
    cache["b"] = 2
    assert dict(cache.d) == {"b": 2}


def test_misses_change_nothing():
    cache = LRUCache(2, {"a": 1, "b": 2})
    assert cache.get("zz", "default") == "default"
    assert "zz" not in cache
    with pytest.raises(KeyError):
        cache["zz"]
    with pytest.raises(KeyError):
        cache.peek("zz")
    with pytest.raises(KeyError):
        del cache["zz"]
    assert list(cache) == ["a", "b"]


def test_delete_and_clear():
    cache = LRUCache(3, {"a": 1, "b": 2, "c": 3})
    del cache["b"]
    assert list(cache) == ["a", "c"]
    cache.clear()
    assert len(cache) == 0 and cache.maxlen == 3
    for key in "xyz":
        cache[key] = key
    assert list(cache) == ["x", "y", "z"]


def test_is_generic():
    cache = LRUCache[str, str](maxlen=32)
    assert cache.maxlen == 32
