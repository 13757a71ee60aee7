"""The concept-drift scan's aggregates: one below and one above per measure, keyed by measure."""

import pytest

from ovix_vantrel.core.measures.drift_measures import CONCEPT_DRIFT_MEASURES
from ovix_vantrel.core.snapshots.snapshot_scans.concept_drift_metrics_scan import create_issue_aggregate_dict


@pytest.mark.parametrize(
    ("flags", "sides"),
    [((False, False), ["below", "above"]), ((False, True), ["below"]), ((True, False), ["above"]), ((True, True), [])],
)
def test_keys_name_the_measure_and_names_do_not(flags, sides):
    aggregates = create_issue_aggregate_dict(
        drift_measures=CONCEPT_DRIFT_MEASURES, threshold_lookup={"kl_divergence": (0.1, 0.3)}, ignore_thresholds=flags
    )
    names = [measure.__name__ for measure in CONCEPT_DRIFT_MEASURES]
    assert list(aggregates) == [f"concept_drift_({name})_{side}_threshold" for name in names for side in sides]
    for key, aggregate in aggregates.items():
        assert aggregate.name == "concept_drift_" + key.rsplit(")_", 1)[1]
        assert aggregate.measure.__name__ in key
        assert aggregate.threshold == ((0.1, 0.3) if "kl_divergence" in key else (0.0, 0.2))
        assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.features) == (0, 0, set())


def test_ignore_flags_must_be_a_pair():
    with pytest.raises(ValueError):
        create_issue_aggregate_dict(drift_measures=CONCEPT_DRIFT_MEASURES, ignore_thresholds=(False,))
