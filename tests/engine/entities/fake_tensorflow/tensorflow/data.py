"""Datasets of the stand-in tensor library: finite lists of elements, or repeated ones."""

INFINITE_CARDINALITY = -1


class Dataset:
    def __init__(self, elements, infinite=False):
        self._elements = list(elements)
        self._infinite = infinite

    def cardinality(self):
        return INFINITE_CARDINALITY if self._infinite else len(self._elements)

    def as_numpy_iterator(self):
        while True:
            yield from self._elements
            if not self._infinite:
                return
