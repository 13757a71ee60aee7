"""The data firewall's YAML configuration: loading, validation, and the objects it names.

A configuration file comes from outside, so the class names it holds select from a fixed
registry of the test and interpreter classes the package exports; nothing is imported by a
name read from the file. Its size, nesting, shape and parameter types are checked when it is
loaded, and a fault is refused naming the key's path (``tests[0].parameters.threshold``).
"""

from __future__ import annotations

import difflib
import inspect
import math
import reprlib
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Tuple

import pandas as pd
import yaml

from ovix_vantrel.engine.anomaly_detection.detectors import feature_anomaly_detector as _feature_detectors
from ovix_vantrel.engine.anomaly_detection.detectors import multivariate_tests as _multivariate
from ovix_vantrel.engine.anomaly_detection.detectors import univariate_tests as _univariate
from ovix_vantrel.engine.anomaly_detection.interpreters import interpreters as _interpreters

TEST_MODULE_PREFIX = "ovix_vantrel.engine.anomaly_detection.detectors"
INTERPRETER_MODULE_PREFIX = "ovix_vantrel.engine.anomaly_detection.interpreters.interpreters"
SUBMODULE_NAMES = ("univariate_tests", "multivariate_tests", "feature_anomaly_detector")

# The operations of DataFirewall a recommendation family may name.
RECOMMENDATION_FAMILIES = (
    "analyze_numeric_range_recommendations",
    "analyze_numerical_outlier_recommendations",
    "analyze_correlation_results",
    "analyze_type_recommendations",
    "analyze_date_results",
    "consolidate_numerical_interpretations",
    "analyze_overall_recommendations",
)
# Families whose operation analyses one interpreter's results rather than a list of interpreters.
SINGLE_RESULT_FAMILIES = ("analyze_correlation_results", "analyze_type_recommendations", "analyze_date_results")
OUTLIER_INTERPRETERS = (_interpreters.UnivariateThresholdInterpreter, _interpreters.DateRangeInterpreter,
                        _interpreters.MultivariateFeatureAnomalyInterpreter)
# The interpreters whose findings each family reads; from any other it would give nothing.
FAMILY_INTERPRETERS: Dict[str, Tuple[type, ...]] = {
    "analyze_numeric_range_recommendations": (_interpreters.NumericRangeInterpreter,),
    "analyze_numerical_outlier_recommendations": OUTLIER_INTERPRETERS,
    "analyze_correlation_results": (_interpreters.CorrelationInterpreter,),
    "analyze_type_recommendations": (_interpreters.TypeDominanceInterpreter,),
    "analyze_date_results": (_interpreters.DateRangeInterpreter,),
    "consolidate_numerical_interpretations": OUTLIER_INTERPRETERS,
    "analyze_overall_recommendations": (*OUTLIER_INTERPRETERS, _interpreters.CorrelationInterpreter,
                                        _interpreters.TypeDominanceInterpreter, _interpreters.NumericRangeInterpreter),
}


def _classes(module: Any, names: Iterable[str]) -> Dict[str, type]:
    return {name: getattr(module, name) for name in names}


_UNIVARIATE = _classes(_univariate, (
    "DateRangeTest", "DominantTypeTest", "TypeCheckTest", "MedianMADTest", "ZScoreTest", "PositiveValueTest",
    "IQRTest", "MADTest", "MissingValuesTest"))
_MULTIVARIATE = _classes(_multivariate, ("CorrelationTest", "MahalanobisTest", "IsolationForestTest"))
_FEATURE_DETECTORS = _classes(_feature_detectors, ("IsolationForestFeatureDetector", "MahalanobisFeatureDetector"))
_MISSING_FROM_PACKAGE = {"MissingValuesTest"}

# Module path -> the classes that module offers by name. The abstract bases are left out: they
# cannot run, so a configuration has no use for them.
CLASS_REGISTRY: Dict[str, Dict[str, type]] = {
    TEST_MODULE_PREFIX: {name: cls for name, cls in {**_UNIVARIATE, **_MULTIVARIATE, **_FEATURE_DETECTORS}.items()
                         if name not in _MISSING_FROM_PACKAGE},
    f"{TEST_MODULE_PREFIX}.univariate_tests": _UNIVARIATE,
    f"{TEST_MODULE_PREFIX}.multivariate_tests": _MULTIVARIATE,
    f"{TEST_MODULE_PREFIX}.feature_anomaly_detector": _FEATURE_DETECTORS,
    INTERPRETER_MODULE_PREFIX: _classes(_interpreters, (
        "RuleInterpreter", "NumericRangeInterpreter", "UnivariateThresholdInterpreter", "TypeDominanceInterpreter",
        "DateRangeInterpreter", "CorrelationInterpreter", "MultivariateFeatureAnomalyInterpreter",
        "MissingValuesInterpreter")),
}


# A configuration is a few dozen lines; a larger file is refused before it is parsed.
MAX_CONFIG_BYTES = 1_000_000
# Far deeper than any configuration needs, and far within the interpreter's recursion limit.
MAX_CONFIG_DEPTH = 50


class ConfigurationFileError(ValueError):
    """A firewall configuration file that cannot be read, or that holds a value this system refuses."""


class _BoundedLoader(yaml.SafeLoader):
    """The safe YAML loader, refusing documents nested deeper than ``MAX_CONFIG_DEPTH`` and any
    anchor or alias: an alias repeats a whole value without its text, so a file of a few hundred
    bytes could stand for gigabytes, or for nesting far beyond the bound.

    It keeps the line each key path starts on, so that later refusals can point into the file,
    and turns the reader's own errors into refusals naming the file, line and key."""

    def __init__(self, stream: bytes, source: str) -> None:
        super().__init__(stream)
        self._source = source
        self._path: List[str] = []
        self.lines: Dict[str, int] = {}
        self._node_keys: Dict[int, str] = {}

    def compose_node(self, parent: Any, index: Any) -> Any:
        self._path.append(_path_segment(parent, index))
        key = self._key()
        try:
            event = self.peek_event()
            if len(self._path) > MAX_CONFIG_DEPTH:
                self._refuse(event, f"is nested too deeply (more than {MAX_CONFIG_DEPTH} levels)")
            if isinstance(event, yaml.AliasEvent):
                self._refuse(event, f"uses the alias *{_excerpt(event.anchor)}")
            if getattr(event, "anchor", None) is not None:
                self._refuse(event, f"sets the anchor &{_excerpt(event.anchor)}")
            self.lines[key] = event.start_mark.line + 1
            node = super().compose_node(parent, index)
            self._node_keys[id(node)] = key
            return node
        except yaml.MarkedYAMLError as error:
            # The innermost node the reader was in when it failed is the key to name.
            raise self._unreadable(error, key) from None
        finally:
            self._path.pop()

    def get_single_data(self) -> Any:
        try:
            return super().get_single_data()
        except yaml.MarkedYAMLError as error:
            raise self._unreadable(error, "the top level") from None

    def construct_object(self, node: Any, deep: bool = False) -> Any:
        try:
            return super().construct_object(node, deep)
        except ConfigurationFileError:
            raise
        except yaml.MarkedYAMLError as error:
            raise self._unreadable(error, self._node_keys.get(id(node), "the top level")) from None
        except ValueError as error:
            # A scalar the safe schema cannot convert: an integer of thousands of digits, a date
            # of month 13.
            raise self._fault(node.start_mark.line + 1, self._node_keys.get(id(node), "the top level"),
                              f"the value cannot be read ({_excerpt(str(error), 120)})") from None

    def construct_mapping(self, node: Any, deep: bool = False) -> Any:
        # The reader keeps the last of two equal keys without a word: the first one's settings would vanish.
        seen: Dict[Any, int] = {}
        for key_node, _ in node.value:
            if isinstance(key_node, yaml.ScalarNode):
                line = key_node.start_mark.line + 1
                if key_node.value in seen:
                    parent = self._node_keys.get(id(node), "the top level")
                    path = key_node.value if parent == "the top level" else f"{parent}.{key_node.value}"
                    raise self._fault(line, path, f"the key is given twice, at line {seen[key_node.value]} and "
                                                  f"line {line}; give each key once")
                seen[key_node.value] = line
        return super().construct_mapping(node, deep)

    def _key(self) -> str:
        return "".join(self._path).lstrip(".") or "the top level"

    def _unreadable(self, error: yaml.MarkedYAMLError, key: str) -> ConfigurationFileError:
        mark = error.problem_mark or error.context_mark
        problem = ", ".join(part for part in (error.context, error.problem) if part)
        return self._fault(mark.line + 1 if mark else None, key, f"it cannot be read as YAML: {problem}")

    def _fault(self, line: Optional[int], key: str, problem: str) -> ConfigurationFileError:
        where = f"line {line}, " if line is not None else ""
        return ConfigurationFileError(f"The data firewall configuration '{self._source}', {where}key "
                                      f"{_excerpt(key, 200)}: {problem}.")

    def _refuse(self, event: Any, problem: str) -> None:
        advice = "" if "nested" in problem else "; anchors and aliases are not accepted, write the value out"
        raise ConfigurationFileError(f"The data firewall configuration '{self._source}' {problem} at line "
                                     f"{event.start_mark.line + 1}, key {_excerpt(self._key(), 200)}{advice}.")


def _path_segment(parent: Any, index: Any) -> str:
    """The part of a key path a node adds below its parent: [3] in a list, .name in a mapping."""
    if isinstance(parent, yaml.SequenceNode):
        return f"[{index}]"
    if isinstance(parent, yaml.MappingNode):
        # A mapping's key is composed with no index; its value with the key's node.
        if isinstance(index, yaml.ScalarNode):
            return f".{_excerpt(index.value)}"
        return ".<key>"
    return ""


def _excerpt(value: Any, limit: int = 60) -> str:
    """``value`` as text for a message, cut after ``limit`` characters: values come from the file
    and may be as long as it is."""
    text = value[: limit + 1] if isinstance(value, str) else reprlib.repr(value)
    return text if len(text) <= limit else text[:limit] + "..."


# What a configured parameter may hold: a description and a check per accepted kind.
_Kind = Tuple[str, Callable[[Any], bool]]
_NUMBER: _Kind = ("a number", lambda value: isinstance(value, (int, float)) and not isinstance(value, bool))
_INTEGER: _Kind = ("an integer", lambda value: isinstance(value, int) and not isinstance(value, bool))
_BOOLEAN: _Kind = ("true or false", lambda value: isinstance(value, bool))
_TEXT: _Kind = ("a text", lambda value: isinstance(value, str))
_LIST: _Kind = ("a list", lambda value: isinstance(value, list))
_MAPPING: _Kind = ("a mapping", lambda value: isinstance(value, Mapping))
_NOTHING: _Kind = ("null", lambda value: value is None)
# By the constructors' annotations; an unannotated parameter takes the kind of its default.
_ANNOTATED_KINDS: Dict[str, List[_Kind]] = {
    "float": [_NUMBER], "int": [_INTEGER], "bool": [_BOOLEAN], "str": [_TEXT],
    "Union[float, str]": [_NUMBER, _TEXT], "Optional[list]": [_LIST, _NOTHING],
    "Optional[Dict[str, Any]]": [_MAPPING, _NOTHING],
}


def _parameter_kinds(parameter: inspect.Parameter) -> Optional[List[_Kind]]:
    """The kinds a file may give a constructor parameter; None when any value goes, [] when a
    file cannot give one (a table)."""
    if isinstance(parameter.annotation, str) and parameter.annotation in _ANNOTATED_KINDS:
        return _ANNOTATED_KINDS[parameter.annotation]
    default = parameter.default
    if default is inspect.Parameter.empty:
        return [] if parameter.annotation is not inspect.Parameter.empty else None
    for kind, check in ((_BOOLEAN, bool), (_INTEGER, int), (_NUMBER, float), (_TEXT, str)):
        if isinstance(default, check):
            return [_NUMBER] if kind is _INTEGER and parameter.annotation is inspect.Parameter.empty else [kind]
    return None


def _offered_names(module_prefix: str) -> List[str]:
    """The class names a configuration may give for a module and its submodules."""
    paths = (module_prefix, *(f"{module_prefix}.{name}" for name in SUBMODULE_NAMES))
    return sorted({name for path in paths for name in CLASS_REGISTRY.get(path, {})})


def _nearest(name: Any, known: Iterable[str]) -> str:
    """" (did you mean 'X'?)" for a name close to a known one (a misspelling), else nothing."""
    close = difflib.get_close_matches(str(name), list(known), n=1)
    return f" (did you mean '{close[0]}'?)" if close else ""


def _described(value: Any) -> str:
    text = repr(value[:41]) if isinstance(value, str) else reprlib.repr(value)
    return f"{type(value).__name__} {text if len(text) <= 40 else text[:40] + '...'}"


class ConfigParser:
    """Loads and validates a firewall configuration, then builds the tests and interpreters it names."""

    def __init__(self, config_path: str):
        self._source = str(config_path)
        self._lines: Dict[str, int] = {}
        self.config = self._load_config(config_path)
        self.validate_config()

    def _load_config(self, config_path: str) -> Dict[str, Any]:
        with open(config_path, "rb") as stream:
            content = stream.read(MAX_CONFIG_BYTES + 1)
        if len(content) > MAX_CONFIG_BYTES:
            raise ValueError(f"The data firewall configuration '{config_path}' is larger than {MAX_CONFIG_BYTES} "
                             "bytes; a configuration is a short file.")
        loader = _BoundedLoader(content, str(config_path))
        try:
            document = loader.get_single_data()
        finally:
            loader.dispose()
        self._lines = loader.lines
        return document

    def _refuse(self, path: str, problem: str) -> None:
        raise self._fault(path, problem)

    def _fault(self, path: str, problem: str) -> ConfigurationFileError:
        line = self._line_of(path)
        where = f"line {line}, " if line is not None else ""
        return ConfigurationFileError(f"The data firewall configuration '{self._source}', {where}key {path}: "
                                      f"{problem}.")

    def _line_of(self, path: str) -> Optional[int]:
        """The line a key path starts on; for a key the file leaves out, the line of the nearest
        key above it."""
        while path:
            if path in self._lines:
                return self._lines[path]
            cut = max(path.rfind("."), path.rfind("["))
            if cut <= 0:
                break
            path = path[:cut]
        return None

    # ------------------------------------------------------------------ validation
    def validate_config(self) -> None:
        self._validate_shape()
        self.validate_tests()
        self.validate_interpreters()
        self.validate_recommendations()
        self._validate_test_construction()
        self._validate_links()

    def _validate_links(self) -> None:
        """Every name that points at another entry points at one the file configures: a test nobody
        interprets, an interpreter's unknown test or a family's unknown interpreter would otherwise
        surface only when the firewall runs, without the file's line."""
        tests = [entry["name"] for entry in self._entries("tests")]
        interpreters = [entry["name"] for entry in self._entries("interpreters")]
        first_interpreters: Dict[str, int] = {}
        for position, entry in enumerate(self._entries("interpreters")):
            name = entry["name"]
            if name in first_interpreters:
                self._refuse(f"interpreters[{position}].name",
                             f"the interpreter '{name}' is configured twice, at line "
                             f"{self._line_of(f'interpreters[{first_interpreters[name]}]')} and line "
                             f"{self._line_of(f'interpreters[{position}]')}; configure each interpreter once and "
                             "list the tests it reads under its 'tests'")
            first_interpreters[name] = position
            named = ([(f"interpreters[{position}].test", entry["test"])] if "test" in entry else
                     [(f"interpreters[{position}].tests[{index}]", test) for index, test in
                      enumerate(entry.get("tests", []))])
            for path, test in named:
                if test not in tests:
                    self._refuse(path, f"the interpreter '{name}' reads the test '{_excerpt(test)}', which the file "
                                 f"does not configure under 'tests'{_nearest(test, tests)}; the configured tests "
                                 f"are: {', '.join(tests) or 'none'}")
        self._refuse_tests_read_twice()
        interpreted = self.get_test_interpreter_mapping()
        for position, test in enumerate(tests):
            if test not in interpreted:
                self._refuse(f"tests[{position}].name",
                             f"no interpreter reads the results of the test '{test}'; name it under the 'test' "
                             "or 'tests' of an entry of 'interpreters'")
        fed = set(interpreted.values())
        # Some interpreters hold findings only once a test fed them; built on no data to ask.
        built = self.initialize_interpreters(pd.DataFrame())
        for family, settings in self._recommendations().items():
            for index, name in enumerate(settings.get("interpreters", [])):
                path = f"recommendations.{family}.interpreters[{index}]"
                if name not in interpreters:
                    self._refuse(path, f"the family reads the interpreter '{_excerpt(name)}', which the file does not "
                                 f"configure under 'interpreters'{_nearest(name, interpreters)}; the configured "
                                 f"interpreters are: {', '.join(interpreters) or 'none'}")
                if name not in fed and not hasattr(built[name], "results"):
                    self._refuse(path, f"the family reads the interpreter '{name}', which no test feeds, so it has "
                                 "no results to give; name a test under its 'test' or 'tests'")
                readable = FAMILY_INTERPRETERS[family]
                if not isinstance(built[name], readable):
                    self._refuse(path, f"the family {family} cannot read the interpreter '{name}', whose findings "
                                 "are of another kind, and would give nothing from it; it reads "
                                 f"{', '.join(kind.__name__ for kind in readable)}")

    def _refuse_tests_read_twice(self) -> None:
        """One test's results go to one interpreter: a second interpreter naming it would be left
        without them, and its family would say nothing."""
        readers: Dict[str, str] = {}
        for position, entry in enumerate(self._entries("interpreters")):
            named = ([(f"interpreters[{position}].test", entry["test"])] if "test" in entry else
                     [(f"interpreters[{position}].tests[{index}]", test) for index, test in
                      enumerate(entry.get("tests", []))])
            for path, test in named:
                if test in readers:
                    self._refuse(path, f"the test '{_excerpt(test)}' is already read by the interpreter at line "
                                 f"{self._line_of(readers[test])}; a test's results go to one interpreter, so "
                                 "name each test under one interpreter only")
                readers[test] = path

    def _validate_test_construction(self) -> None:
        """Builds each configured test once, so that a parameter its class refuses (a share outside
        0 to 1, a required table no file can give) is refused with the file's line now."""
        for position, entry in enumerate(self._entries("tests")):
            path = f"tests[{position}].parameters"
            test_class = self._import_class(TEST_MODULE_PREFIX, entry["name"])
            parameters = entry.get("parameters", {})
            required = [name for name, parameter in inspect.signature(test_class).parameters.items()
                        if parameter.default is inspect.Parameter.empty and name not in parameters
                        and parameter.kind not in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)]
            if required:
                self._refuse(path, f"{test_class.__name__} needs {', '.join(repr(name) for name in required)}, which "
                             "a configuration file cannot give; configure another test")
            try:
                test_class(**parameters)
            except (TypeError, ValueError) as error:
                raise self._fault(path, f"{test_class.__name__} refuses its parameters: "
                                        f"{_excerpt(str(error), 200)}") from error

    def _validate_shape(self) -> None:
        if self.config is None:
            raise ConfigurationFileError(f"The data firewall configuration '{self._source}' is empty; it must be a "
                                         "mapping with the keys 'tests', 'interpreters' and 'recommendations'.")
        if not isinstance(self.config, dict):
            self._refuse("the top level", "the file must be a mapping with the keys 'tests', 'interpreters' and "
                         f"'recommendations', not {_described(self.config)}")
        for section, kind in (("tests", list), ("interpreters", list), ("recommendations", dict)):
            if section in self.config and not isinstance(self.config[section], kind):
                expected = "a list" if kind is list else "a mapping"
                self._refuse(section, f"The configuration section '{section}' must be {expected}, "
                             f"not {_described(self.config[section])}")
        for section in ("tests", "interpreters"):
            for position, entry in enumerate(self._entries(section)):
                if not isinstance(entry, dict):
                    self._refuse(f"{section}[{position}]",
                                 f"Each entry of '{section}' must be a mapping with a 'name', got {_described(entry)}")
                if "name" not in entry:
                    self._refuse(f"{section}[{position}]", "the entry has no 'name'")
        for position, entry in enumerate(self._entries("tests")):
            parameters = entry.get("parameters", {})
            if not isinstance(parameters, Mapping):
                self._refuse(f"tests[{position}].parameters",
                        f"expected a mapping of constructor arguments, got {_described(parameters)}")

    def _names_list(self, path: str, names: Any, kind: str, needs_one: bool = False) -> None:
        # A bare name would be read letter by letter.
        if not isinstance(names, list) or not all(isinstance(name, str) for name in names):
            self._refuse(path, f"expected a list of {kind} names, got {_described(names)}")
        if needs_one and not names:
            self._refuse(path, f"expected at least one {kind} name: the family reads its first interpreter's results")

    def validate_tests(self) -> None:
        self._validate_names("tests", TEST_MODULE_PREFIX, "Test")
        first_entries: Dict[str, int] = {}
        for position, entry in enumerate(self._entries("tests")):
            name = entry["name"]
            if name in first_entries:
                # A name is a test's identity: a second entry would replace the first one's settings unseen.
                self._refuse(f"tests[{position}].name",
                             f"the test '{name}' is configured twice, at line "
                             f"{self._line_of(f'tests[{first_entries[name]}]')} and line "
                             f"{self._line_of(f'tests[{position}]')}; configure each test once")
            first_entries[name] = position
            test_class = self._import_class(TEST_MODULE_PREFIX, name)
            self._validate_parameters(f"tests[{position}].parameters", test_class, entry.get("parameters", {}))

    def _validate_parameters(self, path: str, test_class: type, parameters: Mapping) -> None:
        accepted = inspect.signature(test_class).parameters
        open_ended = any(parameter.kind is inspect.Parameter.VAR_KEYWORD for parameter in accepted.values())
        for key, value in parameters.items():
            if key not in accepted:
                if open_ended:
                    continue
                self._refuse(f"{path}.{_excerpt(key)}",
                             f"{test_class.__name__} takes no parameter {reprlib.repr(key)}")
            kinds = _parameter_kinds(accepted[key])
            if kinds is None:
                continue
            if not kinds:
                self._refuse(f"{path}.{key}", "this parameter cannot be given in a configuration file")
            if not any(check(value) for _, check in kinds):
                expected = " or ".join(description for description, _ in kinds)
                self._refuse(f"{path}.{key}", f"expected {expected}, got {_described(value)}")
            # A NaN or infinite bound compares false or true with every value: the test would run and find nothing.
            if isinstance(value, float) and not math.isfinite(value):
                self._refuse(f"{path}.{key}", f"expected a finite number, got {_described(value)}")
            if key in getattr(test_class, "NON_NEGATIVE_PARAMETERS", ()) and value < 0:
                self._refuse(f"{path}.{key}", f"expected a number of 0 or more, got {_described(value)}")
            self._validate_parameter_meaning(f"{path}.{key}", test_class, key, value, accepted[key].default)

    def _validate_parameter_meaning(self, path: str, test_class: type, key: str, value: Any, default: Any) -> None:
        """A value of the right kind that the test still cannot use: one it takes but never reads,
        an unknown choice, a share given as a percentage, a bound no value can reach, or a keyword
        its estimator does not take. Each would leave the test running without the setting."""
        ignored = getattr(test_class, "IGNORED_PARAMETERS", {})
        if key in ignored and value != default:
            self._refuse(path, f"{test_class.__name__} takes this parameter but does not use it ({ignored[key]}); "
                         "leave it out")
        choices = getattr(test_class, "PARAMETER_CHOICES", {}).get(key)
        if choices is not None and value not in choices:
            self._refuse(path, f"expected one of {', '.join(repr(choice) for choice in choices)}, got "
                         f"{_described(value)}{_nearest(value, choices)}")
        if key in getattr(test_class, "SHARE_PARAMETERS", ()) and not 0 <= value <= 1:
            hint = f"; {value} reads as a percentage, write {value / 100:g}" if 2 <= value <= 100 else ""
            self._refuse(path, f"expected a share between 0 and 1, got {_described(value)}{hint}")
        if key in getattr(test_class, "MAGNITUDE_BOUNDS", ()) and not 0 <= value < 1:
            self._refuse(path, f"expected a bound from 0 up to but not including 1, got {_described(value)}: no "
                         "coefficient's magnitude exceeds 1, so the test could never flag a pair")
        estimator = getattr(test_class, "ESTIMATOR_PARAMETERS", {}).get(key)
        if estimator is not None and value is not None:
            known = estimator().get_params()
            for name, keyword_value in value.items():
                if name not in known:
                    self._refuse(f"{path}.{_excerpt(name)}", f"{estimator.__name__} takes no parameter "
                                 f"{reprlib.repr(name)}{_nearest(name, known)}")
                self._validate_estimator_value(f"{path}.{name}", estimator, name, keyword_value)
        estimator = getattr(test_class, "ESTIMATOR_KEYWORDS", {}).get(key)
        if estimator is not None:
            self._validate_estimator_value(path, estimator, key, value)

    def _validate_estimator_value(self, path: str, estimator: type, name: str, value: Any) -> None:
        try:
            # The estimator's own check of the value, made without fitting anything.
            estimator(**{name: value})._validate_params()
        except (TypeError, ValueError) as error:
            raise self._fault(path, _excerpt(str(error), 200).rstrip(".")) from None

    def validate_interpreters(self) -> None:
        self._validate_names("interpreters", INTERPRETER_MODULE_PREFIX, "Interpreter")
        for position, entry in enumerate(self._entries("interpreters")):
            path = f"interpreters[{position}]"
            if "test" in entry and not isinstance(entry["test"], str):
                self._refuse(f"{path}.test", f"expected a test name, got {_described(entry['test'])}")
            if "test" not in entry and "tests" in entry:
                self._names_list(f"{path}.tests", entry["tests"], "test")

    def _validate_names(self, section: str, module_prefix: str, kind: str) -> None:
        for position, entry in enumerate(self._entries(section)):
            name = entry["name"]
            try:
                self._import_class(module_prefix, name)
            except ImportError as error:
                known = _offered_names(module_prefix)
                raise self._fault(f"{section}[{position}].name",
                                  f"{kind} class '{_excerpt(name)}' not found{_nearest(name, known)}. Please ensure "
                                  f"it is correctly defined; the known {kind.lower()} classes are: "
                                  f"{', '.join(known)}") from error

    def validate_recommendations(self) -> None:
        for key in self._recommendations():
            if key not in RECOMMENDATION_FAMILIES:
                self._refuse(f"recommendations.{_excerpt(key)}",
                             f"Recommendation function '{_excerpt(key)}' not found in DataFirewall "
                             f"class{_nearest(key, RECOMMENDATION_FAMILIES)}. Please ensure it is correctly "
                             f"defined; the recommendation families are: {', '.join(RECOMMENDATION_FAMILIES)}")
        for family, settings in self._recommendations().items():
            path = f"recommendations.{family}"
            if not isinstance(settings, Mapping):
                self._refuse(path, f"expected a mapping with an 'interpreters' list, got {_described(settings)}")
            self._names_list(f"{path}.interpreters", settings.get("interpreters", []), "interpreter",
                             needs_one=family in SINGLE_RESULT_FAMILIES)

    # ------------------------------------------------------------------ builders
    def initialize_tests(self) -> Dict[str, Any]:
        tests: Dict[str, Any] = {}
        for entry in self._entries("tests"):
            name = entry["name"]
            parameters = entry.get("parameters", {})
            if not isinstance(parameters, Mapping):
                raise TypeError(f"The parameters of test '{name}' must be a mapping of constructor arguments, "
                                f"not {type(parameters).__name__}.")
            tests[name] = self._import_class(TEST_MODULE_PREFIX, name)(**parameters)
        return tests

    def initialize_interpreters(self, data: pd.DataFrame) -> Dict[str, Any]:
        interpreters: Dict[str, Any] = {}
        for entry in self._entries("interpreters"):
            name = entry["name"]
            interpreter_class = self._import_class(INTERPRETER_MODULE_PREFIX, name)
            if "data" in inspect.signature(interpreter_class).parameters:
                interpreters[name] = interpreter_class(data)
            else:
                interpreters[name] = interpreter_class()
        return interpreters

    def get_test_interpreter_mapping(self) -> Dict[str, str]:
        mapping: Dict[str, str] = {}
        for entry in self._entries("interpreters"):
            if "test" in entry:
                mapping[entry["test"]] = entry["name"]
            elif "tests" in entry:
                for test_name in entry["tests"]:
                    mapping[test_name] = entry["name"]
        return mapping

    def _import_class(self, module_prefix: str, class_name: str) -> type:
        for module_path in (module_prefix, *(f"{module_prefix}.{name}" for name in SUBMODULE_NAMES)):
            offered = CLASS_REGISTRY.get(module_path, {})
            if isinstance(class_name, str) and class_name in offered:
                return offered[class_name]
        raise ImportError(f"Class '{_excerpt(class_name)}' not found in module '{module_prefix}' or its submodules.")

    # ------------------------------------------------------------------ sections
    def _entries(self, section: str) -> List[Any]:
        return self.config.get(section, [])

    def _recommendations(self) -> Dict[str, Any]:
        return self.config.get("recommendations", {})
