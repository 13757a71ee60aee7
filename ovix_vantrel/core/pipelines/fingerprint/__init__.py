"""Dataset fingerprints: what a second table is with respect to a first, and how its features compare."""

from ovix_vantrel.core.pipelines.fingerprint.fingerprint import (
    FingerprintPipeline,
    FingerprintStep,
    ValidationType,
    compare_datasets,
    guess_table_relations,
)

__all__ = ["FingerprintPipeline", "FingerprintStep", "compare_datasets", "ValidationType", "guess_table_relations"]
