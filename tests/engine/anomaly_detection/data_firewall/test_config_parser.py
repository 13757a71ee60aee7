"""The firewall's YAML configuration: what validation refuses, and what the builders make of a valid file."""

from __future__ import annotations

import re

import pandas as pd
import pytest

from ovix_vantrel.engine.anomaly_detection.data_firewall.config_parser import (
    INTERPRETER_MODULE_PREFIX, TEST_MODULE_PREFIX, ConfigParser)
from ovix_vantrel.engine.anomaly_detection.detectors import DateRangeTest, IQRTest, ZScoreTest
from ovix_vantrel.engine.anomaly_detection.detectors.univariate_tests import MissingValuesTest
from ovix_vantrel.engine.anomaly_detection.interpreters import DateRangeInterpreter, UnivariateThresholdInterpreter

TEST_MISSING = "tests[0].name: Test class '{}' not found"
INTERPRETER_MISSING = "interpreters[0].name: Interpreter class '{}' not found"
FAMILY_MISSING = "recommendations.{}: Recommendation function '{}' not found in DataFirewall class"


@pytest.mark.parametrize("text, message", [
    ("tests: [{name: Nope}]", TEST_MISSING.format("Nope")),
    ("tests: [{name: clean_rules}]", TEST_MISSING.format("clean_rules")),
    ("tests: [{name: BaseTest}]", TEST_MISSING.format("BaseTest")),
    ("tests: [{name: UnivariateThresholdInterpreter}]", TEST_MISSING.format("UnivariateThresholdInterpreter")),
    ("tests: [{name: os.system}]", TEST_MISSING.format("os.system")),
    ("tests: [{name: 42}]", TEST_MISSING.format("42")),
    ("interpreters: [{name: ZScoreTest}]", INTERPRETER_MISSING.format("ZScoreTest")),
    ("interpreters: [{name: BaseInterpreter}]", INTERPRETER_MISSING.format("BaseInterpreter")),
    # Recommendation keys select from the seven family operations only.
    ("recommendations: {create_data_guardian: {}}", FAMILY_MISSING.format("create_data_guardian", "create_data_guardian")),
    ("recommendations: {run_all_from_config: {}}", FAMILY_MISSING.format("run_all_from_config", "run_all_from_config")),
    ("recommendations: {config_path: {}}", FAMILY_MISSING.format("config_path", "config_path")),
    ("recommendations: {__init__: {}}", FAMILY_MISSING.format("__init__", "__init__")),
    # Validation stops at the first bad name, tests before interpreters before families.
    ("tests: [{name: A}]\ninterpreters: [{name: B}]\nrecommendations: {c: {}}", TEST_MISSING.format("A")),
    ("interpreters: [{name: B}]\nrecommendations: {c: {}}", INTERPRETER_MISSING.format("B")),
])
def test_validation_refuses_names_outside_the_registry(config_file, text, message):
    path = config_file(text)
    with pytest.raises(ValueError) as raised:
        ConfigParser(path)
    assert str(raised.value).startswith(f"The data firewall configuration '{path}', line 1, key {message}")
    assert "Please ensure it is correctly defined; the " in str(raised.value)
    if not message.startswith("recommendations"):
        assert isinstance(raised.value.__cause__, ImportError)


@pytest.mark.parametrize("text, line, key, fragment", [
    ("tests:\n  - name: IQRTest\n  - name: ZScorTest\n", 3, "tests[1].name",
     "Test class 'ZScorTest' not found (did you mean 'ZScoreTest'?). Please ensure it is correctly defined; the known "
     "test classes are: CorrelationTest, DateRangeTest, DominantTypeTest, IQRTest,"),
    ("tests: [{name: zscoretest}]", 1, "tests[0].name", "Test class 'zscoretest' not found (did you mean 'ZScoreTest'?)"),
    ("interpreters:\n  - name: UnivariateThresholdInterpretor\n", 2, "interpreters[0].name",
     "Interpreter class 'UnivariateThresholdInterpretor' not found (did you mean 'UnivariateThresholdInterpreter'?)"),
    ("recommendations:\n  analyze_type_recommendation: {interpreters: [TypeDominanceInterpreter]}\n", 2,
     "recommendations.analyze_type_recommendation",
     "Recommendation function 'analyze_type_recommendation' not found in DataFirewall class (did you mean "
     "'analyze_type_recommendations'?)"),
])
def test_a_misspelt_name_is_refused_with_its_file_line_key_and_the_nearest_known_name(config_file, text, line, key,
                                                                                    fragment):
    path = config_file(text)
    with pytest.raises(ValueError) as raised:
        ConfigParser(path)
    assert str(raised.value).startswith(f"The data firewall configuration '{path}', line {line}, key {key}: {fragment}")


@pytest.mark.parametrize("text, error, fragment", [
    ("", ValueError, "must be a mapping"),
    ("- ZScoreTest", ValueError, "must be a mapping"),
    ("tests:", ValueError, "section 'tests' must be a list"),
    ("tests: ZScoreTest", ValueError, "section 'tests' must be a list"),
    ("recommendations: [analyze_date_results]", ValueError, "section 'recommendations' must be a mapping"),
    ("tests: [ZScoreTest]", ValueError, "Each entry of 'tests' must be a mapping"),
])
def test_malformed_files_are_refused_at_construction(config_file, text, error, fragment):
    with pytest.raises(error, match=fragment):
        ConfigParser(config_file(text))




@pytest.mark.parametrize("text, message", [
    ("tests: [{parameters: {}}]", "tests[0]: the entry has no 'name'"),
    ("tests: [{name: IQRTest}]\ninterpreters: [{name: CorrelationInterpreter}, {test: ZScoreTest}]",
     "interpreters[1]: the entry has no 'name'"),
    ("tests: [{name: ZScoreTest, parameters: {threshold: 'abc'}}]",
     "tests[0].parameters.threshold: expected a number, got str 'abc'"),
    ("tests: [{name: IQRTest}, {name: ZScoreTest, parameters: {threshold: true}}]",
     "tests[1].parameters.threshold: expected a number, got bool True"),
    ("tests: [{name: DateRangeTest, parameters: {date_range_threshold_years: 2.5}}]",
     "tests[0].parameters.date_range_threshold_years: expected an integer, got float 2.5"),
    ("tests: [{name: CorrelationTest, parameters: {method: [spearman]}}]",
     "tests[0].parameters.method: expected a text, got list ['spearman']"),
    ("tests: [{name: IsolationForestTest, parameters: {contamination: {a: 1}}}]",
     "tests[0].parameters.contamination: expected a number or a text, got dict {'a': 1}"),
    ("tests: [{name: IQRTest, parameters: {test_type: 3}}]", "tests[0].parameters.test_type: expected a text, got int 3"),
    ("tests: [{name: MahalanobisTest, parameters: {data: {x: [1, 2]}}}]",
     "tests[0].parameters.data: this parameter cannot be given in a configuration file"),
    ("tests: [{name: ZScoreTest, parameters: {limit: 2}}]", "tests[0].parameters.limit: ZScoreTest takes no parameter 'limit'"),
    ("tests: [{name: ZScoreTest, parameters: [2.0]}]",
     "tests[0].parameters: expected a mapping of constructor arguments, got list [2.0]"),
    ("tests: [{name: ZScoreTest, parameters: }]",
     "tests[0].parameters: expected a mapping of constructor arguments, got NoneType None"),
    ("interpreters: [{name: UnivariateThresholdInterpreter, tests: ZScoreTest}]",
     "interpreters[0].tests: expected a list of test names, got str 'ZScoreTest'"),
    ("interpreters: [{name: UnivariateThresholdInterpreter, test: [ZScoreTest]}]",
     "interpreters[0].test: expected a test name, got list ['ZScoreTest']"),
    ("interpreters: [{name: CorrelationInterpreter}]\n"
     "recommendations: {analyze_correlation_results: {interpreters: []}}",
     "recommendations.analyze_correlation_results.interpreters: expected at least one interpreter name: "
     "the family reads its first interpreter's results"),
    ("interpreters: [{name: CorrelationInterpreter}]\n"
     "recommendations: {analyze_correlation_results: {interpreters: CorrelationInterpreter}}",
     "recommendations.analyze_correlation_results.interpreters: expected a list of interpreter names, "
     "got str 'CorrelationInterpreter'"),
    ("recommendations: {analyze_date_results: }",
     "recommendations.analyze_date_results: expected a mapping with an 'interpreters' list, got NoneType None"),
    ("recommendations: {analyze_date_results: {}}", "recommendations.analyze_date_results.interpreters: expected "
                                                    "at least one interpreter name: the family reads its first "
                                                    "interpreter's results"),
])
def test_faults_are_refused_when_the_file_is_loaded_naming_the_key(config_file, text, message):
    path = config_file(text)
    with pytest.raises(ValueError) as raised:
        ConfigParser(path)
    assert re.fullmatch(rf"The data firewall configuration '{re.escape(path)}', line \d+, key {re.escape(message)}\.",
                        str(raised.value))


@pytest.mark.parametrize("text", [
    "tests: " + "[" * 5_000 + "]" * 5_000,
    "tests: " + "{a: " * 5_000 + "1" + "}" * 5_000,
    "- " * 5_000 + "x",
    "a:\n" + "".join(" " * depth + "b:\n" for depth in range(1, 200)),
])
def test_deeply_nested_files_are_refused(config_file, text):
    with pytest.raises(ValueError, match=r"nested too deeply \(more than 50 levels\)"):
        ConfigParser(config_file(text))


def _laughs(levels: int = 9) -> str:
    """About 600 bytes of nested aliases standing for 10 ** levels values."""
    lines = ["a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]"]
    lines += [f"a{k}: &a{k} [" + ", ".join([f"*a{k - 1}"] * 10) + "]" for k in range(1, levels + 1)]
    return "\n".join(lines) + f"\ntests: [{{name: ZScoreTest, parameters: {{threshold: *a{levels}}}}}]\n"


def _chained_deep_aliases() -> str:
    """30 anchors of 45 levels each, each nested inside the one before: 1,350 levels through aliases."""
    lines = ["l0: &l0 1"]
    lines += [f"l{k}: &l{k} " + "[" * 45 + f"*l{k - 1}" + "]" * 45 for k in range(1, 31)]
    return "\n".join(lines) + "\ntests: [{name: ZScoreTest, parameters: {threshold: *l30}}]\n"


@pytest.mark.parametrize("make, problem, line, key", [
    (_laughs, "sets the anchor &a0", 1, "a0"),
    (_chained_deep_aliases, "sets the anchor &l0", 1, "l0"),
    (lambda: "tests: [{name: ZScoreTest, parameters: {threshold: *x}}]", "uses the alias *x", 1,
     "tests[0].parameters.threshold"),
    (lambda: "tests:\n  - name: ZScoreTest\n    parameters: &p {threshold: 2.0}\n", "sets the anchor &p", 3,
     "tests[0].parameters"),
    (lambda: "base: {threshold: 2.0}\ntests: [{name: ZScoreTest, parameters: {<<: *b}}]", "uses the alias *b", 2,
     "tests[0].parameters.<<"),
])
def test_anchors_and_aliases_are_refused_at_once_naming_the_file_and_key(config_file, make, problem, line, key):
    text = make()
    assert len(text) < 8_000
    path = config_file(text)
    with pytest.raises(ValueError) as raised:
        ConfigParser(path)
    assert str(raised.value) == (
        f"The data firewall configuration '{path}' {problem} at line {line}, key {key}; anchors and aliases are "
        "not accepted, write the value out.")


def test_the_billion_laughs_file_is_refused_quickly(config_file):
    import time

    path = config_file(_laughs())
    started = time.perf_counter()
    with pytest.raises(ValueError, match="anchors and aliases are not accepted"):
        ConfigParser(path)
    assert time.perf_counter() - started < 5


@pytest.mark.parametrize("text, fragment", [
    ("tests: [" + "x" * 200_000 + "]", "Each entry of 'tests' must be a mapping with a 'name', got str 'xxxx"),
    ("tests: [{name: " + "N" * 200_000 + "}]", "Test class 'NNNN"),
    ("tests: [{name: ZScoreTest, parameters: {? " + "k" * 200_000 + " : 1}}]", "ZScoreTest takes no parameter 'kkk"),
    ("tests: [{name: ZScoreTest, parameters: {threshold: [" + ", ".join(["1"] * 50_000) + "]}}]",
     "tests[0].parameters.threshold: expected a number, got list [1, 1, 1"),
    ("recommendations: {? " + "r" * 200_000 + " : {}}", "Recommendation function 'rrrr"),
])
def test_errors_quote_a_value_from_the_file_cut_short(config_file, text, fragment):
    with pytest.raises(ValueError) as raised:
        ConfigParser(config_file(text))
    # The message may list the names this system knows, but quotes no more than a few dozen characters of the file.
    assert fragment in str(raised.value) and len(str(raised.value)) < 1000


def test_a_file_over_the_size_bound_is_refused_unparsed(config_file):
    path = config_file("tests: [{name: IQRTest}]\n#" + "x" * 1_000_000)
    with pytest.raises(ValueError, match="is larger than 1000000 bytes"):
        ConfigParser(path)


def test_a_missing_file_is_the_file_systems_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        ConfigParser(str(tmp_path / "absent.yaml"))


def test_the_example_configuration_builds_its_objects(config_file):
    parser = ConfigParser(config_file("""
        tests:
          - name: ZScoreTest
            parameters: {threshold: 2.5}
          - name: IQRTest
          - name: DateRangeTest
            parameters: {date_range_threshold_years: 10}
        interpreters:
          - name: UnivariateThresholdInterpreter
            tests: [ZScoreTest, IQRTest]
          - name: DateRangeInterpreter
            test: DateRangeTest
        recommendations:
          analyze_numerical_outlier_recommendations: {interpreters: [UnivariateThresholdInterpreter]}
          analyze_date_results: {interpreters: [DateRangeInterpreter]}
    """))
    tests = parser.initialize_tests()
    assert list(tests) == ["ZScoreTest", "IQRTest", "DateRangeTest"]
    assert [type(test) for test in tests.values()] == [ZScoreTest, IQRTest, DateRangeTest]
    assert tests["ZScoreTest"].threshold == 2.5
    assert tests["DateRangeTest"].date_range_threshold_days == 3650

    table = pd.DataFrame({"x": [1.0, 2.0, 3.0]})
    interpreters = parser.initialize_interpreters(table)
    assert [type(i) for i in interpreters.values()] == [UnivariateThresholdInterpreter, DateRangeInterpreter]
    assert interpreters["UnivariateThresholdInterpreter"].total_data_points == 3
    assert parser.get_test_interpreter_mapping() == {
        "ZScoreTest": "UnivariateThresholdInterpreter", "IQRTest": "UnivariateThresholdInterpreter",
        "DateRangeTest": "DateRangeInterpreter"}
    assert parser.initialize_tests()["IQRTest"] is not tests["IQRTest"]  # built afresh on every call


def test_an_empty_configuration_builds_nothing(config_file):
    parser = ConfigParser(config_file("display_title: nothing configured"))
    assert parser.initialize_tests() == {}
    assert parser.initialize_interpreters(pd.DataFrame()) == {}
    assert parser.get_test_interpreter_mapping() == {}


def test_missing_values_test_is_found_in_its_submodule(config_file):
    parser = ConfigParser(config_file("tests: [{name: MissingValuesTest}]\n"
                                      "interpreters: [{name: MissingValuesInterpreter, test: MissingValuesTest}]"))
    assert isinstance(parser.initialize_tests()["MissingValuesTest"], MissingValuesTest)


def test_a_repeated_test_is_refused_naming_both_lines(config_file):
    path = config_file("""\
        tests:
          - {name: ZScoreTest, parameters: {threshold: 1.0}}
          - {name: IQRTest}
          - {name: ZScoreTest, parameters: {threshold: 5.0}}
    """)
    with pytest.raises(ValueError) as raised:
        ConfigParser(path)
    assert str(raised.value) == (
        f"The data firewall configuration '{path}', line 4, key tests[2].name: the test 'ZScoreTest' is configured "
        "twice, at line 2 and line 4; configure each test once.")


# A guard whose bound is NaN, infinite or negative runs and finds nothing worth stopping a batch for.
@pytest.mark.parametrize("entry, key, problem", [
    ("{name: ZScoreTest, parameters: {threshold: .nan}}", "threshold", "expected a finite number, got float nan"),
    ("{name: ZScoreTest, parameters: {threshold: .inf}}", "threshold", "expected a finite number, got float inf"),
    ("{name: ZScoreTest, parameters: {threshold: -.inf}}", "threshold", "expected a finite number, got float -inf"),
    ("{name: ZScoreTest, parameters: {threshold: -4}}", "threshold", "expected a number of 0 or more, got int -4"),
    ("{name: MADTest, parameters: {threshold: -0.5}}", "threshold", "expected a number of 0 or more, got float -0.5"),
    # Far more digits than a float holds: the number reads as infinite.
    ("{name: ZScoreTest, parameters: {threshold: " + "9" * 5_000 + ".0}}", "threshold",
     "expected a finite number, got float inf"),
    ("{name: CorrelationTest, parameters: {corr_threshold: .NaN}}", "corr_threshold",
     "expected a finite number, got float nan"),
])
def test_thresholds_that_disarm_a_test_are_refused_naming_file_line_and_key(config_file, entry, key, problem):
    path = config_file(f"tests:\n  - {{name: IQRTest}}\n  - {entry}\n")
    with pytest.raises(ValueError) as raised:
        ConfigParser(path)
    assert str(raised.value) == (
        f"The data firewall configuration '{path}', line 3, key tests[1].parameters.{key}: {problem}.")


@pytest.mark.parametrize("text, line, key, problem", [
    ("tests:\n  - name: ZScoreTest\n    parameters:\n      threshold: " + "9" * 5_000 + "\n", 4,
     "tests[0].parameters.threshold", "the value cannot be read (Exceeds the limit (4300 digits) for integer "),
    ("tests: []\n---\ntests: []\n", 2, "the top level",
     "it cannot be read as YAML: expected a single document in the stream, but found another document"),
    ("tests:\n  - name: ZScoreTest\n    parameters:\n\tthreshold: 2\n", 4, "tests[0].parameters",
     "it cannot be read as YAML: while scanning for the next token, found character '\\t' that cannot start any token"),
    ("tests: [{name: ZScoreTest, parameters: {threshold: 2}}", 1, "tests",
     "it cannot be read as YAML: while parsing a flow sequence, expected ',' or ']', but got '<stream end>'"),
    ("tests: !!python/object/apply:os.system ['true']", 1, "tests",
     "it cannot be read as YAML: could not determine a constructor for the tag"),
])
def test_files_the_reader_cannot_take_are_refused_naming_file_line_and_key(config_file, text, line, key, problem):
    path = config_file(text)
    with pytest.raises(ValueError) as raised:
        ConfigParser(path)
    assert str(raised.value).startswith(f"The data firewall configuration '{path}', line {line}, key {key}: {problem}")
    assert len(str(raised.value)) < 500


def test_mapping_rules_of_interpreter_entries(config_file):
    parser = ConfigParser(config_file("""
        tests: [{name: ZScoreTest}, {name: PositiveValueTest}, {name: MedianMADTest}]
        interpreters:
          - {name: UnivariateThresholdInterpreter, test: ZScoreTest, tests: [IQRTest]}
          - {name: NumericRangeInterpreter, tests: [PositiveValueTest, MedianMADTest]}
          - {name: CorrelationInterpreter}
    """))
    # `test` wins over `tests`.
    assert parser.get_test_interpreter_mapping() == {
        "ZScoreTest": "UnivariateThresholdInterpreter", "PositiveValueTest": "NumericRangeInterpreter",
        "MedianMADTest": "NumericRangeInterpreter"}
    assert list(parser.initialize_interpreters(pd.DataFrame())) == [
        "UnivariateThresholdInterpreter", "NumericRangeInterpreter", "CorrelationInterpreter"]


@pytest.mark.parametrize("entry, fragment", [
    ("{name: MahalanobisTest}", "MahalanobisTest needs 'data', which a configuration file cannot give"),
])
def test_parameters_a_test_class_refuses_are_refused_when_the_file_is_loaded(config_file, entry, fragment):
    # A missing or out-of-range value is the class's to refuse, and the file's line names it.
    path = config_file(f"tests:\n  - {entry}")
    with pytest.raises(ValueError) as raised:
        ConfigParser(path)
    assert str(raised.value).startswith(f"The data firewall configuration '{path}', line 2, key tests[0].parameters: "
                                        f"{fragment}")


@pytest.mark.parametrize("prefix, name, expected", [
    (TEST_MODULE_PREFIX, "ZScoreTest", ZScoreTest),
    (TEST_MODULE_PREFIX, "MissingValuesTest", MissingValuesTest),
    (f"{TEST_MODULE_PREFIX}.univariate_tests", "IQRTest", IQRTest),
    (INTERPRETER_MODULE_PREFIX, "DateRangeInterpreter", DateRangeInterpreter),
])
def test_class_lookup_finds_registered_classes(config_file, prefix, name, expected):
    parser = ConfigParser(config_file("{}"))
    assert parser._import_class(prefix, name) is expected


@pytest.mark.parametrize("prefix, name", [
    (INTERPRETER_MODULE_PREFIX, "ZScoreTest"),
    ("os", "system"),
    (TEST_MODULE_PREFIX, "prune_redundant_rules"),
])
def test_class_lookup_failure_names_the_module(config_file, prefix, name):
    parser = ConfigParser(config_file("{}"))
    with pytest.raises(ImportError) as raised:
        parser._import_class(prefix, name)
    assert str(raised.value) == f"Class '{name}' not found in module '{prefix}' or its submodules."


# Settings a test would take and then run without: each is refused where the file gives it.
@pytest.mark.parametrize("text, line, key, problem", [
    ("tests:\n  - name: CorrelationTest\n    parameters:\n      method: kendal\n", 4, "tests[0].parameters.method",
     "expected one of 'pearson', 'spearman', got str 'kendal'"),
    ("tests:\n  - name: CorrelationTest\n    parameters:\n      corr_threshold: 1.5\n", 4,
     "tests[0].parameters.corr_threshold", "expected a bound from 0 up to but not including 1, got float 1.5: no "
     "coefficient's magnitude exceeds 1, so the test could never flag a pair"),
    ("tests:\n  - name: DominantTypeTest\n    parameters:\n      mostly_threshold: 80\n", 4,
     "tests[0].parameters.mostly_threshold", "expected a share between 0 and 1, got int 80; 80 reads as a "
     "percentage, write 0.8"),
    ("tests:\n  - name: PositiveValueTest\n    parameters:\n      pattern_threshold: 1.5\n", 4,
     "tests[0].parameters.pattern_threshold", "expected a share between 0 and 1, got float 1.5"),
    ("tests:\n  - name: ZScoreTest\n    parameters:\n      test_type: bogus\n", 4, "tests[0].parameters.test_type",
     "ZScoreTest takes this parameter but does not use it (a z-score test is always an anomaly test); leave it out"),
    ("tests:\n  - name: MahalanobisFeatureDetector\n    parameters:\n      threshold: 0.5\n", 4,
     "tests[0].parameters.threshold", "MahalanobisFeatureDetector takes this parameter but does not use it (rows "
     "beyond the 97.5th percentile of the chi-square distribution of the distances are the outliers, whatever the "
     "number of columns); leave it out"),
    ("tests:\n  - name: IsolationForestFeatureDetector\n    parameters:\n      isolation_forest_params:\n"
     "        random_state: 0\n        n_estimator: 10\n", 6, "tests[0].parameters.isolation_forest_params.n_estimator",
     "IsolationForest takes no parameter 'n_estimator' (did you mean 'n_estimators'?)"),
    ("tests:\n  - name: IsolationForestFeatureDetector\n    parameters:\n      isolation_forest_params:\n"
     "        contamination: 0.7\n", 5, "tests[0].parameters.isolation_forest_params.contamination",
     "The 'contamination' parameter of IsolationForest must be a str among {'auto'} or a float in the range "
     "(0.0, 0.5]. Got 0.7 instead"),
    ("tests:\n  - name: IsolationForestTest\n    parameters:\n      n_estimators: 0\n", 4,
     "tests[0].parameters.n_estimators", "The 'n_estimators' parameter of IsolationForest must be an int in the "
     "range [1, inf). Got 0 instead"),
    # One test's results reach one interpreter; a second one naming it would have nothing to read.
    ("tests: [{name: CorrelationTest}]\ninterpreters:\n  - {name: CorrelationInterpreter, test: CorrelationTest}\n"
     "  - {name: UnivariateThresholdInterpreter, tests: [CorrelationTest]}\n", 4, "interpreters[1].tests[0]",
     "the test 'CorrelationTest' is already read by the interpreter at line 3; a test's results go to one "
     "interpreter, so name each test under one interpreter only"),
    ("tests: [{name: ZScoreTest}]\ninterpreters: [{name: UnivariateThresholdInterpreter, test: ZScoreTest}]\n"
     "recommendations:\n  analyze_correlation_results:\n    interpreters: [UnivariateThresholdInterpreter]\n", 5,
     "recommendations.analyze_correlation_results.interpreters[0]",
     "the family analyze_correlation_results cannot read the interpreter 'UnivariateThresholdInterpreter', whose "
     "findings are of another kind, and would give nothing from it; it reads CorrelationInterpreter"),
])
def test_settings_a_test_cannot_use_are_refused_naming_file_line_and_key(config_file, text, line, key, problem):
    entries = {"CorrelationTest": "CorrelationInterpreter", "DominantTypeTest": "TypeDominanceInterpreter",
               "PositiveValueTest": "NumericRangeInterpreter", "ZScoreTest": "UnivariateThresholdInterpreter",
               "MahalanobisFeatureDetector": "MultivariateFeatureAnomalyInterpreter",
               "IsolationForestFeatureDetector": "MultivariateFeatureAnomalyInterpreter",
               "IsolationForestTest": "UnivariateThresholdInterpreter"}
    if "interpreters:" not in text:
        test = text.split("name: ")[1].split("\n")[0]
        text += f"interpreters: [{{name: {entries[test]}, test: {test}}}]\n"
    path = config_file(text)
    with pytest.raises(ValueError) as raised:
        ConfigParser(path)
    assert str(raised.value) == f"The data firewall configuration '{path}', line {line}, key {key}: {problem}."
