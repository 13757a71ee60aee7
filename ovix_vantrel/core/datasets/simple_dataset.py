from typing import TypeVar

from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset

T = TypeVar("T")
S = TypeVar("S")


class SimpleDataset(AbstractDataset[T, S]):
    """Abstract simple dataset class"""
