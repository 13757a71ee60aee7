"""The library: runtime, datasets, database, measures, metrics, scans and pipelines."""
