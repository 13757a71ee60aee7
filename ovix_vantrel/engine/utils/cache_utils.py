"""A bounded mapping that forgets its least recently used entry."""

from __future__ import annotations

from collections import OrderedDict
from collections.abc import Iterator, Mapping, MutableMapping
from typing import Generic, TypeVar

KT = TypeVar("KT")
VT = TypeVar("VT")


class LRUCache(MutableMapping[KT, VT], Generic[KT, VT]):
    """Mapping of at most ``maxlen`` entries; a lookup, ``peek``, ``get`` hit or
    membership test counts as a use. Not thread-safe: a shared owner locks around it.
    """

    def __init__(self, maxlen: int = 32, items: Mapping[KT, VT] | None = None) -> None:
        if maxlen < 1:
            raise ValueError("maxlen must be at least 1.")
        self._maxlen = maxlen
        self.d: OrderedDict[KT, VT] = OrderedDict()
        if items is not None:
            if len(items) > maxlen:
                raise ValueError("items must not exceed maxlen.")
            for key, value in items.items():
                self[key] = value

    @property
    def maxlen(self) -> int:
        return self._maxlen

    def __getitem__(self, key: KT) -> VT:
        self.d.move_to_end(key)
        return self.d[key]

    def __setitem__(self, key: KT, value: VT) -> None:
        if key in self.d:
            self.d.move_to_end(key)
        elif len(self.d) == self._maxlen:
            self.d.popitem(last=False)
        self.d[key] = value

    def __delitem__(self, key: KT) -> None:
        del self.d[key]

    def __iter__(self) -> Iterator[KT]:
        return iter(self.d)

    def __len__(self) -> int:
        return len(self.d)

    def peek(self, key: KT) -> VT:
        return self[key]

    def clear(self) -> None:
        self.d.clear()

    def __repr__(self) -> str:
        return f"{type(self).__name__}(maxlen={self._maxlen}, items={dict(self.d)!r})"
