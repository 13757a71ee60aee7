"""Machine-learning data testing: datasets, scans and the engine daemon."""

__version__ = "0.1.0"
