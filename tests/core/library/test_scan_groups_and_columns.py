"""Grouped data-change and fingerprint scans name the group of every issue, fingerprints see columns and
groups that are gone or new, and the missing-value margin widens the reference's own share of gaps: small
frames whose verdicts are counted by hand."""

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")


def _snapshot(project, name, frame):
    dataset = SimpleDatasetBuilder.datasets(training_features=frame, label="y", register_creation=False)
    return project.snapshots.create(name=name, model=None, dataset=dataset)


def _segments(segments):
    return dict(zip(segments["name"], segments["number_of_samples"]))


WAGES = pd.DataFrame({"job": ["a"] * 10 + ["b"] * 10, "wage": np.arange(20.0), "y": [0, 1] * 10})


def test_grouped_data_changes_name_the_group_of_every_issue(project):
    reference = _snapshot(project, "reference", WAGES)
    # Four of group b's wages tripled: 30, 33, 36 and 39 lie beyond b's own range 10 to 19, 40 % of its rows.
    changed = WAGES.copy()
    changed.loc[10:13, "wage"] *= 3
    segments, issues, aggregates = _snapshot(project, "changed", changed).scan_data_changes(reference, group_by="job")
    assert _segments(segments) == {"all": 20, '"job" = "a"': 10, '"job" = "b"': 10}
    assert issues[["name", "feature", "segment"]].values.tolist() == [
        ["expect_column_values_to_be_between", "wage", '"job" = "b"']] * 4
    assert set(issues["segment"]) <= set(segments["name"])
    between = aggregates[aggregates["name"] == "expect_column_values_to_be_between"]
    assert between[["issues_found", "total_issues_tested"]].values.tolist() == [[4, 20]]


def _gappy(missing):
    values = np.arange(20.0)
    values[:missing] = np.nan
    return pd.DataFrame({"x": values, "y": [0, 1] * 10})


@pytest.mark.parametrize("reference_gaps, new_gaps, options, passes", [
    # At most the reference's share of gaps plus the margin: 10 % + 50 % allows 20 %.
    (2, 4, dict(margin=0.5), True),
    (2, 4, dict(margin=0.0, margin_per_field={"x": 0.5}), True),
    (0, 2, dict(margin=0.1), True),        # 0 % + 10 % allows exactly 10 %
    (2, 5, dict(margin=0.1), False),       # 25 % beyond 10 % + 10 %
    (0, 3, dict(margin=0.1), False),       # 15 % beyond 0 % + 10 %
    (2, 2, dict(margin=0.0), True),        # as many gaps as the reference
])
def test_the_margin_widens_the_missing_share_of_the_reference_whatever_it_was(project, reference_gaps, new_gaps,
                                                                               options, passes):
    reference = _snapshot(project, "reference", _gappy(reference_gaps))
    # The values present stay within the reference's range, so only the gaps can fail.
    _, issues, aggregates = _snapshot(project, "new", _gappy(new_gaps)).scan_data_changes(reference, **options)
    not_null = aggregates[(aggregates["name"] == "expect_column_values_to_not_be_null")
                          & (aggregates["features"] == {"x"})]
    assert not_null["issues_found"].tolist() == [0 if passes else new_gaps]
    assert (issues.empty or set(issues["feature"]) == {"x"}) and len(issues) == (0 if passes else new_gaps)


rng = np.random.default_rng(3)
COUNTRIES = pd.DataFrame({"continent": ["Africa"] * 8 + ["Europe"] * 8 + ["Oceania"] * 4,
                          "lifeExp": rng.normal(60, 5, 20), "gdpPercap": rng.normal(1000, 50, 20), "y": [0, 1] * 10})


@pytest.mark.parametrize("changed, grouping, expected", [
    (COUNTRIES.drop(columns="gdpPercap"), None, [("missing feature", "gdpPercap", "all")]),
    (COUNTRIES.rename(columns={"gdpPercap": "gdp"}), None,
     [("missing feature", "gdpPercap", "all"), ("new feature", "gdp", "all")]),
    (COUNTRIES[COUNTRIES["continent"] != "Oceania"], "continent",
     [("missing group", "continent", '"continent" = "Oceania"')]),
    (COUNTRIES.assign(lifeExp=COUNTRIES["lifeExp"] + np.where(COUNTRIES["continent"] == "Africa", 10, 0)),
     "continent", [("replica", "lifeExp", '"continent" = "Africa"')] * 5),   # min, max, mean, median, sum
], ids=["dropped column", "renamed column", "group gone", "one group shifted"])
def test_fingerprints_name_the_columns_and_groups_that_changed(project, changed, grouping, expected):
    reference = _snapshot(project, "reference", COUNTRIES)
    segments, issues, _ = _snapshot(project, "changed", changed).scan_fingerprints(reference, grouping=grouping)
    assert list(issues[["name", "feature", "segment"]].itertuples(index=False, name=None)) == expected
    assert set(issues["segment"]) <= set(segments["name"])
    groups = {name: rows for name, rows in _segments(segments).items() if name != "all"}
    # A group's segment counts its rows in the scanned table: none for the group that is gone.
    assert groups == {segment: int(changed["continent"].eq(segment.split(" = ")[1].strip('"')).sum())
                      for _, _, segment in expected if segment != "all"}
