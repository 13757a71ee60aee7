"""A stand-in for the tensor library, which is too heavy to install for the tests.

It offers only what the data states touch: tensors with a static shape and ``numpy()``,
and datasets with ``cardinality()`` and ``as_numpy_iterator()``.
"""

import numpy as np

from tensorflow import data  # noqa: F401


class Tensor:
    def __init__(self, values, shape=None):
        self._values = np.asarray(values)
        self.shape = tuple(shape) if shape is not None else self._values.shape

    def numpy(self):
        return self._values


def constant(values, shape=None):
    return Tensor(values, shape)
