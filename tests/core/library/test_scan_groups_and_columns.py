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


# Group b's wages tripled: 30 to 57 lie beyond b's own range 10 to 19.
@pytest.mark.parametrize("moved, found", [
    # Four of its ten rows beyond would not do: of ten new rows of an unchanged group, that many leave
    # its range by chance.
    (range(10, 14), 0),
    (range(10, 20), 10),
], ids=["four of ten rows", "every row"])
def test_grouped_data_changes_name_the_group_of_every_issue(project, moved, found):
    reference = _snapshot(project, "reference", WAGES)
    changed = WAGES.copy()
    changed.loc[list(moved), "wage"] *= 3
    segments, issues, aggregates = _snapshot(project, "changed", changed).scan_data_changes(reference, group_by="job")
    assert _segments(segments) == {"all": 20, '"job" = "a"': 10, '"job" = "b"': 10}
    assert issues.reindex(columns=["name", "feature", "segment"]).values.tolist() == [
        ["expect_column_values_to_be_between", "wage", '"job" = "b"']] * found
    between = aggregates[aggregates["name"] == "expect_column_values_to_be_between"]
    assert between[["issues_found", "total_issues_tested"]].values.tolist() == [[found, 20]]


def _gappy(missing, rows=400):
    values = np.arange(float(rows))
    values[:missing] = np.nan
    return pd.DataFrame({"x": values, "y": [0, 1] * (rows // 2)})


@pytest.mark.parametrize("reference_gaps, new_gaps, options, passes, rows", [
    # At most the reference's share of gaps plus the margin, and the error of sampling 400 rows
    # (about 6 % at a share of 10 %, 1 % at none): 10 % + 50 % allows 40 %.
    (40, 160, dict(margin=0.5), True, 400),
    (40, 160, dict(margin=0.0, margin_per_field={"x": 0.5}), True, 400),
    (0, 40, dict(margin=0.1), True, 400),        # 0 % + 10 % allows 10 %
    (40, 120, dict(margin=0.1), False, 400),     # 30 % beyond 10 % + 10 % and sampling
    (0, 60, dict(margin=0.1), False, 400),       # 15 % beyond 0 % + 10 % and sampling
    (40, 40, dict(margin=0.0), True, 400),       # as many gaps as the reference
    # 25 % of 20 rows against 10 %: a difference that two samples of 20 rows often show.
    (2, 5, dict(margin=0.1), True, 20),
])
def test_the_margin_widens_the_missing_share_of_the_reference_whatever_it_was(project, reference_gaps, new_gaps,
                                                                               options, passes, rows):
    reference = _snapshot(project, "reference", _gappy(reference_gaps, rows))
    # The values present stay within the reference's range, so only the gaps can fail.
    _, issues, aggregates = _snapshot(project, "new", _gappy(new_gaps, rows)).scan_data_changes(reference, **options)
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
    # Six spreads: beyond what two samples of the group's eight rows give for a mean and a sum, as well as
    # beyond the margin; the extremes and the median of eight rows a side may move that far by sampling.
    (COUNTRIES.assign(lifeExp=COUNTRIES["lifeExp"] + np.where(COUNTRIES["continent"] == "Africa", 30, 0)),
     "continent", [("replica", "lifeExp", '"continent" = "Africa"')] * 2),   # mean, sum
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
