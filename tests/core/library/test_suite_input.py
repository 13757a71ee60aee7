"""Expectation suites are outside input: their row conditions go through the condition grammar and
never reach an expression evaluator, and a malformed suite is refused naming its entry, with the
scan recorded as failed."""

import json

import pandas as pd
import pytest

from ovix_vantrel.core import expectations as ex
from ovix_vantrel.core import projects, suite_patterns
from ovix_vantrel.core.config import ovix_config
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.db.models import Scan as ScanRecord
from ovix_vantrel.core.db.models import ScanStatus

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")

if ex.gx is ex.NO_GE_MODULE:
    pytest.skip("Great Expectations is not installed", allow_module_level=True)

FRAME = pd.DataFrame({
    "x": [1.0, None, 3.0, None, 5.0, 6.0],
    "g": ["a", "a", "b", "b", "c", None],
    "y": [0, 1, 0, 1, 0, 1],
})


def _nested(depth):
    value = {}
    for _ in range(depth):
        value = {"a": value}
    return value


def _dataset():
    return SimpleDatasetBuilder.from_split_dataframes(training=FRAME.copy(), target_feature="y").build()


@pytest.fixture
def snapshot(db):
    return projects.open("suites").snapshots.create(name="suite", dataset=_dataset(), model=None)


def _statuses(db, snapshot):
    return [scan.status for scan in db.query(ScanRecord).filter_by(snapshot_id=snapshot.id).all()]


def _via_argument(snapshot, suite, tmp_path):
    return snapshot.scan_expectations(json_suite=suite)


def _via_configuration_file(snapshot, suite, tmp_path):
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_expectations": {"json_suite": suite}}))
    with ovix_config(path):
        return snapshot.scan_expectations()


ROUTES = [pytest.param(_via_argument, id="argument"), pytest.param(_via_configuration_file, id="config-file")]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("condition, parser", [
    ('@pd.io.common.os.system("touch {marker}") == 0', "pandas"),
    ('@pd.io.common.os.system("touch {marker}") == 0', "python"),
    ('@pd.io.common.os.system("touch {marker}") == 0', None),
    ('__import__("os").system("touch {marker}") == 0', "great_expectations__experimental__"),
    ('`x` == 1 or `g`.str.cat(@pd.io.common.os.system("touch {marker}")) == 0', "pandas"),
    ("`x`.__class__ == 1", "pandas"),
    ("`g` == 'a' and x[0] == 1", "pandas"),
])
def test_a_row_condition_outside_the_grammar_runs_nothing_and_fails_the_scan(db, snapshot, tmp_path, route,
                                                                            condition, parser):
    marker = tmp_path / "ran"
    arguments = {"column": "x", "row_condition": condition.format(marker=marker)}
    if parser is not None:
        arguments["condition_parser"] = parser
    with pytest.raises(ValueError, match=r"Suite entry 0 \(expect_column_values_to_not_be_null\): Invalid"):
        route(snapshot, [{"expect_column_values_to_not_be_null": arguments}], tmp_path)
    assert not marker.exists()
    assert _statuses(db, snapshot) == [ScanStatus.FAILED]


def _counts(aggregates):
    return dict(zip(aggregates["name"], zip(aggregates["total_issues_tested"], aggregates["issues_found"])))


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("condition, tested, found", [
    ("`g` == 'a'", 2, 1),                      # the condition grammar
    ("(`g` == 'a' or `g` == 'c')", 3, 1),      # the rule grammar, as rule interpreters write it
    ("`x` > 100", 0, 0),                       # no row selected
    ("", 6, 2),                                # an empty condition selects every row
])
def test_a_row_condition_in_the_grammar_selects_the_rows_checked(db, snapshot, tmp_path, route, condition,
                                                                 tested, found):
    suite = [{"expect_column_values_to_not_be_null": {"column": "x", "row_condition": condition,
                                                      "condition_parser": "pandas"}}]
    _, issues, aggregates = route(snapshot, suite, tmp_path)
    assert _counts(aggregates) == {"expect_column_values_to_not_be_null": (tested, found)}
    assert len(issues) == found
    assert _statuses(db, snapshot) == [ScanStatus.COMPLETED]


def test_conditional_and_plain_entries_run_together(db, snapshot):
    suite = [
        {"expect_column_values_to_be_between": {"column": "x", "min_value": 0, "max_value": 4,
                                                "row_condition": "`g` == 'b'"}},
        {"expect_column_values_to_be_in_set": {"column": "g", "value_set": ["a", "b"]}},
    ]
    _, _, aggregates = snapshot.scan_expectations(json_suite=suite)
    # The conditional entry counts the two "b" rows only (its missing value is not checked).
    assert _counts(aggregates) == {"expect_column_values_to_be_between": (2, 0),
                                   "expect_column_values_to_be_in_set": (6, 1)}


@pytest.mark.parametrize("written, arguments", [
    # As Great Expectations' own gallery writes it; its registry holds the name in lower case.
    ("expect_column_pair_values_A_to_be_greater_than_B", {"column_A": "x", "column_B": "y", "or_equal": True}),
    ("expect_column_values_to_be_Between", {"column": "x", "min_value": 2}),
    # A pattern entry runs with its bound on time whatever the case it is written in.
    ("expect_column_values_to_match_Regex", {"column": "g", "regex": "^a"}),
])
def test_an_expectation_the_validator_takes_in_other_case_is_checked_as_its_own_name(db, snapshot, written,
                                                                                    arguments):
    _, issues, aggregates = snapshot.scan_expectations(json_suite=[{written: dict(arguments)}])
    _, _, expected = snapshot.scan_expectations(json_suite=[{written.lower(): dict(arguments)}])
    assert list(aggregates["total_issues_tested"]) == list(expected["total_issues_tested"]) != [0]
    assert list(aggregates["issues_found"]) == list(expected["issues_found"])
    assert _statuses(db, snapshot) == [ScanStatus.COMPLETED, ScanStatus.COMPLETED]


@pytest.mark.parametrize("suite, message", [
    ("expect_column_values_to_not_be_null", "An expectation suite must be a list of mappings, got str"),
    ({"expect_column_values_to_not_be_null": "x"}, "An expectation suite must be a list of mappings, got dict"),
    (["expect_column_values_to_not_be_null"], "Suite entry 0: expected a mapping .* got str"),
    ([{"expect_column_values_to_not_be_null": "x"}, 3], "Suite entry 1: expected a mapping .* got int"),
    ([{"expect_column_values_to_not_be_null": {"column": "x", "colum": "g"}}],
     r"Suite entry 0 \(expect_column_values_to_not_be_null\): unknown arguments 'colum'"),
    ([{"expect_column_values_to_not_be_null": "x"},
      {"expect_column_values_to_be_between": {"column": "x", "max_value": 3, "min": 1, "threshold": 2}}],
     r"Suite entry 1 \(expect_column_values_to_be_between\): unknown arguments 'min', 'threshold'"),
    ([{"expect_column_values_to_be_between": {"column": "x", "auto": True,
                                              "profiler_config": {"class_name": "Anything"}}}],
     r"Suite entry 0 \(expect_column_values_to_be_between\): unknown arguments 'auto', 'profiler_config'"),
    ([{"expect_column_values_to_not_be_null": {"column": "x", "batch_id": "other"}}], "unknown arguments 'batch_id'"),
    ([{"expect_column_values_to_be_between": {"column": "x", "min_value": {"$PARAMETER": "1 + 1"}}}],
     r"Suite entry 0 \(expect_column_values_to_be_between\): evaluation parameters"),
    ([{"expect_column_values_to_not_be_null": {"column": "x", "row_condition": ["`g` == 'a'"]}}],
     r"Suite entry 0 \(expect_column_values_to_not_be_null\): the row condition must be text, got list"),
    ([{"expect_column_values_to_not_be_null": {"column": "x", 1: 2}}], "argument names are text, got 1"),
    ([{"expect_column_values_to_not_be_null": {"column": "x", "row_condition": " or ".join(["`x` > 1"] * 3_000)}}],
     r"Suite entry 0 \(expect_column_values_to_not_be_null\): Invalid rule .* more than 10000 columns, constants "
     r"and operators at position"),
    ([{"expect_column_values_to_not_be_null": {"column": "x", "meta": _nested(5_000)}}],
     r"Suite entry 0 \(expect_column_values_to_not_be_null\): the argument 'meta' is nested too deeply "
     r"\(more than 100 levels\)$"),
    ([{"expect_column_values_to_not_be_null": "x"}, {"expect_column_values_to_not_be_null": {"column": ["x"]}}],
     r"Suite entry 1 \(expect_column_values_to_not_be_null\): the argument 'column' names one column, "
     r"got list \['x'\]$"),
    ([{"expect_column_values_to_not_be_null": {"column": {"name": "x"}}}],
     r"Suite entry 0 \(expect_column_values_to_not_be_null\): the argument 'column' names one column, got dict"),
    ([{"expect_column_values_to_not_be_null": ["x"]}],
     r"Suite entry 0 \(expect_column_values_to_not_be_null\): the argument 'column' names one column, got list"),
    # The "expectations" of a suite as Great Expectations saves it to a file.
    ([{"expect_column_values_to_not_be_null": "x"},
      {"expectation_type": "expect_column_values_to_be_between", "kwargs": {"column": "x", "max_value": 3},
       "meta": {}}],
     r"^Suite entry 1: written as Great Expectations saves a suite \(expectation_type and kwargs\); an entry "
     r"maps the expectation's name to its arguments: \{'expect_column_values_to_be_between': \{'column': 'x', "
     r"'max_value': 3\}\}$"),
    # A frame's column named by a number (as a table without a header row gives it): Great Expectations
    # fails on it with "'int' object has no attribute 'casefold'".
    ([{"expect_column_values_to_not_be_null": "x"}, {"expect_column_values_to_be_between": {"column": 7,
                                                                                         "max_value": 3}}],
     r"Suite entry 1 \(expect_column_values_to_be_between\): the argument 'column' names a column by a number, "
     r"got int 7; Great Expectations reads columns named by text only: rename the frame's columns to text "
     r"\(frame.rename\(columns=str\)\) before building the dataset$"),
    ([{"expect_column_pair_values_to_be_equal": {"column_A": "x", "column_B": 0.5}}],
     r"Suite entry 0 \(expect_column_pair_values_to_be_equal\): the argument 'column_B' names a column by a "
     r"number, got float 0.5"),
    *[([{"expect_column_values_to_match_json_schema": {"column": "g", "json_schema": schema}}],
       r"Suite entry 0 \(expect_column_values_to_match_json_schema\): the schema's \$(ref|dynamicRef) .* refers "
       r"outside the schema; only references within it \(#/...\) are accepted, never a URL or a file$")
      for schema in (
          {"$ref": "http://127.0.0.1:9/schema.json"},
          {"$ref": "file:///etc/passwd"},
          {"type": "object", "properties": {"a": {"items": [{"$ref": "other.json#/a"}]}}},
          {"$id": "http://127.0.0.1:9/", "allOf": [{"$dynamicRef": "x.json"}]},
          {"$ref": {"nested": "#/a"}},
      )],
    ([{"expect_column_values_to_not_be_null": {"column": "x", "mostly": 7}}],
     r"Suite entry 0 \(expect_column_values_to_not_be_null\): the argument 'mostly' must be a number from 0 to 1 "
     r"\(the share of values that must pass\), got 7$"),
    ([{"expect_column_values_to_not_be_null": "x"}, {"expect_column_values_to_not_be_null": {"column": "x",
                                                                                          "mostly": "most"}}],
     r"Suite entry 1 \(expect_column_values_to_not_be_null\): the argument 'mostly' must be .* got 'most'$"),
    ([{"expect_column_values_to_match_strftime_format": {"column": "g", "strftime_format": "%Y" * 100_000}}],
     r"Suite entry 0 \(expect_column_values_to_match_strftime_format\): the argument 'strftime_format' '%Y%Y.*' "
     r"cannot be used to read dates: redefinition of group name"),
    ([{"expect_column_values_to_be_in_set": {"column": "x", "value_set": list(range(2_000_000))}}],
     r"Suite entry 0 \(expect_column_values_to_be_in_set\): the argument 'value_set' holds more than 100,000 "
     r"values; one argument of a suite entry holds at most that many$"),
    ([{"expect_column_values_to_be_between": {"column": "x"}}],
     r"Suite entry 0 \(expect_column_values_to_be_between\): min_value and max_value cannot both be None"),
    ([{"expect_column_values_to_match_regex": {"column": "g", "regex": 5}}],
     r"Suite entry 0 \(expect_column_values_to_match_regex\): the argument 'regex' must be a regular expression "
     r"as text, got int 5$"),
    ([{"expect_column_values_to_not_match_regex": {"column": "g", "regex": "(a"}}],
     r"Suite entry 0 \(expect_column_values_to_not_match_regex\): the argument 'regex' '\(a' is not a regular "
     r"expression: missing \)"),
    ([{"expect_column_values_to_match_regex_list": {"column": "g", "regex_list": []}}],
     r"Suite entry 0 \(expect_column_values_to_match_regex_list\): the argument 'regex_list' must be a non-empty "
     r"list of regular expressions, got list \[\]$"),
    ([{"expect_column_values_to_not_match_regex_list": {"column": "g", "regex_list": ["a", ["b"]]}}],
     r"Suite entry 0 \(expect_column_values_to_not_match_regex_list\): the argument 'regex_list\[1\]' must be a "
     r"regular expression as text, got list \['b'\]$"),
    ([{"expect_column_values_to_match_regex_list": {"column": "g", "regex_list": ["a"], "match_on": "most"}}],
     r"Suite entry 0 \(expect_column_values_to_match_regex_list\): the argument 'match_on' must be \"any\" or "
     r"\"all\", got 'most'$"),
])
def test_a_malformed_suite_is_refused_naming_the_entry(db, snapshot, suite, message):
    with pytest.raises(ValueError, match=message):
        snapshot.scan_expectations(json_suite=suite)
    assert _statuses(db, snapshot) == [ScanStatus.FAILED]
    # Nothing of a refused suite was added: the checks come before the first expectation.
    assert ex.get_validator(snapshot.dataset).expectation_suite.expectations == []


def test_a_schema_referring_within_itself_is_accepted(db):
    frame = pd.DataFrame({"j": ['"a"', '"b"', "3", '"d"'] * 3, "y": [0, 1] * 6})
    dataset = SimpleDatasetBuilder.from_split_dataframes(training=frame, target_feature="y", cat_features=["j"]).build()
    snapshot = projects.open("schemas").snapshots.create(name="json", dataset=dataset, model=None)
    schema = {"definitions": {"word": {"type": "string"}}, "$ref": "#/definitions/word"}
    suite = [{"expect_column_values_to_match_json_schema": {"column": "j", "json_schema": schema}}]
    _, _, aggregates = snapshot.scan_expectations(json_suite=suite)
    assert _counts(aggregates) == {"expect_column_values_to_match_json_schema": (12, 3)}


@pytest.mark.parametrize("argument, value, expected", [
    ("validator", {"expectation_suite": []}, "a Great Expectations validator, got dict"),
    ("context", "ephemeral", "a Great Expectations data context, got str"),
    ("results", [{"success": True}], "a Great Expectations checkpoint result, got list"),
])
def test_objects_a_configuration_file_cannot_give_are_refused_naming_them(db, snapshot, tmp_path, argument, value,
                                                                        expected):
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_expectations": {argument: value, "suite_name": "s"}}))
    with ovix_config(path), pytest.raises(ValueError, match=f"^{argument}: expected {expected}; a configuration"):
        snapshot.scan_expectations()
    assert _statuses(db, snapshot) == []


def test_a_group_value_too_long_to_read_names_the_entry(db, snapshot):
    suite = [{"expect_column_values_to_not_be_null": {"column": "x", "row_condition": '"g" = ' + "9" * 5_000}}]
    with pytest.raises(ValueError, match=r"^Suite entry 0 \(expect_column_values_to_not_be_null\): The group "
                                         r"condition .* holds a whole number of 5000 digits, more than can be read"):
        snapshot.scan_expectations(json_suite=suite)
    assert _statuses(db, snapshot) == [ScanStatus.FAILED]


def test_a_validator_added_row_condition_is_refused_before_it_runs(db, snapshot, tmp_path):
    marker = tmp_path / "ran"
    validator = snapshot.get_validator()
    validator.expect_column_values_to_not_be_null(
        column="x", row_condition=f'@pd.io.common.os.system("touch {marker}") == 0', condition_parser="pandas")
    with pytest.raises(ValueError, match="has a row condition, which only a JSON suite"):
        snapshot.scan_expectations(validator=validator)
    assert not marker.exists()
    assert _statuses(db, snapshot) == [ScanStatus.FAILED]


def test_adding_a_conditional_entry_to_a_validator_is_refused():
    validator = ex.get_validator(_dataset())
    with pytest.raises(ValueError, match="a row condition is evaluated only when the suite runs in scan_expectations"):
        ex.add_json_suite_to_validator(validator, [
            {"expect_column_values_to_not_be_null": "x"},
            {"expect_column_values_to_not_be_null": {"column": "x", "row_condition": "`g` == 'a'"}},
        ])
    assert validator.expectation_suite.expectations == []


@pytest.mark.parametrize("condition, outcome", [
    ("(`g` == 'a' or `g` == 'b')", ("expect_column_values_to_not_be_null", 4, 2)),
    ('@pd.io.common.os.system("touch {marker}") == 0', "local variables"),
])
def test_an_expectation_tests_row_condition_goes_through_the_grammar(db, tmp_path, condition, outcome):
    from ovix_vantrel.engine.entities.scanner import DataframeState
    from ovix_vantrel.engine.entities.test_config import EntityTest
    from ovix_vantrel.engine.implementations.runners import OvixV1ContextAwareRunner
    from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult

    marker = tmp_path / "ran"
    state = DataframeState(line_no=3, value=FRAME.drop(columns="y"), names={"frame"})
    scan = CodeScannerResult()
    scan.add_result(state)
    name = "expect_column_values_to_not_be_null"
    test = EntityTest(name=name, alias=name, category="great_expectations", description="d",
                      parameters={"dataset": state.object_id, "column": "x", "condition_parser": "pandas",
                                  "row_condition": condition.format(marker=marker)},
                      number_of_datasets_required=1, number_of_models_required=0, feature_type=["numerical"],
                      version="2.0.0", active=True, metadata={})
    if isinstance(outcome, str):
        with pytest.raises(ValueError, match=outcome):
            OvixV1ContextAwareRunner(scan).run(test)
        assert not marker.exists()
        return
    _, _, aggregates = OvixV1ContextAwareRunner(scan).run(test).result
    assert aggregates[["name", "total_issues_tested", "issues_found"]].values.tolist() == [list(outcome)]


GROUPS = ['say "hi"', "two words", "it's", 'a" = "b', None]


def _grouped_frame(planted: int = 0) -> pd.DataFrame:
    """Six rows per group; ``planted`` rows of the group "two words" get an ``x`` far beyond its range."""
    rows = [(group, float(10 * position + offset), "u" if offset % 2 else "v", offset % 2)
            for position, group in enumerate(GROUPS) for offset in range(6)]
    frame = pd.DataFrame(rows, columns=["g", "x", "c", "y"])
    frame.loc[frame.index[frame["g"] == "two words"][:planted], "x"] = 1000.0
    return frame


def _grouped_snapshot(project, name, frame):
    dataset = SimpleDatasetBuilder.from_split_dataframes(
        training=frame, target_feature="y", cat_features=["g", "c"], cont_features=["x"]).build()
    return project.snapshots.create(name=name, dataset=dataset, model=None)


# Every row of the group moved: a few of six beyond the range would be within what sampling gives.
@pytest.mark.parametrize("planted", [0, 6])
def test_a_grouped_data_changes_scan_checks_every_group_and_finds_a_change_in_one(db, planted):
    project = projects.open("grouped changes")
    earlier = _grouped_snapshot(project, "earlier", _grouped_frame())
    later = _grouped_snapshot(project, "later", _grouped_frame(planted))
    _, issues, aggregates = later.scan_data_changes(earlier, group_by="g", margin=0.0)
    assert _statuses(db, later) == [ScanStatus.COMPLETED]
    counts = {(name, *features): (tested, found) for name, features, tested, found in
              aggregates[["name", "features", "total_issues_tested", "issues_found"]].values.tolist()}
    rows = 6 * len(GROUPS)
    # The range of x is checked in every group, the missing group's included: only the planted rows
    # fall outside their group's range.
    assert counts[("expect_column_values_to_be_between", "x")] == (rows, planted)
    # Each group holds one value of g and both values of c, as before.
    assert counts[("expect_column_unique_value_count_to_be_between", "g")] == (len(GROUPS), 0)
    assert counts[("expect_column_unique_value_count_to_be_between", "c")] == (len(GROUPS), 0)
    assert sorted(issues.loc[issues["feature"] == "x", "name"]) == ["expect_column_values_to_be_between"] * planted


def test_a_suite_written_like_a_group_condition_only_compares_values(db, snapshot, tmp_path):
    marker = tmp_path / "ran"
    suite = [{"expect_column_values_to_not_be_null": {
        "column": "x", "row_condition": f'"g" = __import__("os").system("touch {marker}")'}},
        {"expect_column_values_to_be_between": {
            "column": "x", "min_value": 0, "max_value": 4, "row_condition": f'"g" = "a"'}}]
    _, _, aggregates = snapshot.scan_expectations(json_suite=suite)
    assert not marker.exists()
    assert _counts(aggregates) == {"expect_column_values_to_not_be_null": (0, 0),
                                   "expect_column_values_to_be_between": (2, 0)}
    assert _statuses(db, snapshot) == [ScanStatus.COMPLETED]


# The pattern "^(a+)+$" takes the standard engine ages on "a" * 40 + "!", and "^(a|a)+$" takes any
# backtracking engine ages on it; the missing value is never tested.
CODES = pd.DataFrame({"code": ["a" * 40 + "!", "aaaa", "bbb", None] * 3, "x": range(12), "y": [0, 1] * 6})


@pytest.fixture
def codes_snapshot(db):
    dataset = SimpleDatasetBuilder.from_split_dataframes(training=CODES.copy(), target_feature="y",
                                                         cat_features=["code"]).build()
    return projects.open("patterns").snapshots.create(name="codes", dataset=dataset, model=None)


@pytest.mark.parametrize("name, arguments, tested, found", [
    ("expect_column_values_to_match_regex", {"regex": "^a+$"}, 12, 6),
    ("expect_column_values_to_match_regex", {"regex": "^a+$", "mostly": 0.3}, 12, 0),
    ("expect_column_values_to_match_regex", {"regex": "^a+$", "mostly": 0.4}, 12, 6),
    ("expect_column_values_to_match_regex", {"regex": "a", "row_condition": "`x` > 5"}, 6, 2),
    ("expect_column_values_to_not_match_regex", {"regex": "b"}, 12, 3),
    ("expect_column_values_to_match_regex_list", {"regex_list": ["^a", "!$"], "match_on": "all"}, 12, 6),
    ("expect_column_values_to_match_regex_list", {"regex_list": ["^a", "!$"]}, 12, 3),
    ("expect_column_values_to_not_match_regex_list", {"regex_list": ["^a", "x"]}, 12, 6),
    ("expect_column_values_to_match_regex", {"regex": "^(a+)+$"}, 12, 6),
    ("expect_column_values_to_not_match_regex", {"regex": "^(a+)+$"}, 12, 3),
])
def test_pattern_entries_count_as_great_expectations_does_and_never_hang(codes_snapshot, name, arguments, tested,
                                                                         found):
    _, issues, aggregates = codes_snapshot.scan_expectations(json_suite=[{name: {"column": "code", **arguments}}])
    assert _counts(aggregates) == {name: (tested, found)}
    assert list(issues["error_overview"].isna()) == [True] * found


@pytest.mark.parametrize("entry", [
    {"expect_column_values_to_match_regex": {"column": "code", "regex": "^(a|a)+$"}},
    {"expect_column_values_to_not_match_regex_list": {"column": "code", "regex_list": ["b", "^(a|a)+$"],
                                                      "row_condition": "`x` > 5"}},
])
def test_a_pattern_that_runs_out_of_time_is_the_failure_of_its_entry(codes_snapshot, db, monkeypatch, entry):
    monkeypatch.setattr(suite_patterns, "PATTERN_TIME_LIMIT_S", 0.5)
    name = next(iter(entry))
    suite = [{"expect_column_values_to_not_be_null": "x"}, entry]
    _, issues, aggregates = codes_snapshot.scan_expectations(json_suite=suite)
    assert _counts(aggregates) == {"expect_column_values_to_not_be_null": (12, 0), name: (1, 1)}
    assert issues[["name", "feature", "error_overview"]].values.tolist() == [[
        name, "code", f"Suite entry 1 ({name}): the pattern '^(a|a)+$' took longer than 0.5 s over the values of "
                      "column 'code' and was stopped"]]
    assert _statuses(db, codes_snapshot) == [ScanStatus.COMPLETED]
