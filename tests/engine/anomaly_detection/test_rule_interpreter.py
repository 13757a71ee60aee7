"""Mined rules as records, with rule objects shaped as the mining library hands them over."""

from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets.conditions import rule_mask
from ovix_vantrel.engine.anomaly_detection.core.rule_utils import feature_to_logical_str, rule_to_logical_expression
from ovix_vantrel.engine.anomaly_detection.interpreters import RuleInterpreter
from ovix_vantrel.engine.entities.test_config import Category, EntityTest, FeatureType


def cat(name, *categories):
    return SimpleNamespace(name=name, dtype="cat", categories=list(categories), min_val=None, max_val=None)


def num(name, low, high, dtype="float"):
    return SimpleNamespace(name=name, dtype=dtype, categories=None, min_val=low, max_val=high)


def rule(antecedent, consequent, confidence=0.8, support=0.25, fitness=0.5):
    return SimpleNamespace(antecedent=antecedent, consequent=consequent, confidence=confidence, support=support,
                           fitness=fitness)


GRADE_PRICE = rule([cat("grade", 1, 2)], [num("price", 10.0, 20.0)])


def test_worked_example_record():
    (test,) = RuleInterpreter().interpret([GRADE_PRICE])
    assert isinstance(test, EntityTest)
    assert (test.name, test.alias, test.category) == ("pandas_logic_test", "pandas_logic_test", Category.DATA_PATTERNS)
    assert test.description == ("When (grade in [1, 2]), expect (price >= 10.0 & price <= 20.0). "
                                "Confidence: 0.8, Support: 0.25.")
    assert test.feature_type == [FeatureType.CATEGORICAL, FeatureType.NUMERICAL]
    assert (test.number_of_datasets_required, test.number_of_models_required, test.active) == (1, 0, True)
    assert str(test.version) == "2.0.0" and test.metadata == {} and test.condition is None
    # A rule of confidence 0.8 is tested for that share of the rows its antecedent selects.
    assert test.parameters == {"rule_logic": "not ((`grade` == 1 or `grade` == 2)) or ((10.0 <= `price` <= 20.0))",
                               "antecedent_logic": "(`grade` == 1 or `grade` == 2)", "confidence": 0.8,
                               "margin": 0.05}


@pytest.mark.parametrize("feature, text", [
    (cat("region", "north", "south"), "`region` == 'north' or `region` == 'south'"),
    (cat("store", 7, 12), "`store` == 7 or `store` == 12"),
    (cat("store", 7, 7), "`store` == 7 or `store` == 7"),  # as many terms as categories, in order
    (cat("status", "paid"), "`status` == 'paid'"),
    (cat("store", 7), "`store` == 7"),
    (cat("q", 'say "hi" \\ bye'), "`q` == 'say \"hi\" \\\\ bye'"),
    (cat("city", "Zürich"), "`city` == 'Zürich'"),
    (num("amount", 10.5, 99.0), "10.5 <= `amount` <= 99.0"),
    (num("n", 3, 10, "int"), "3 <= `n` <= 10"),
    (num("x", 0.00001, 2.0), "1e-05 <= `x` <= 2.0"),
    (num("x", -2.5, -2.5), "-2.5 <= `x` <= -2.5"),
    (num("unit price", 0.1, 2.0), "0.1 <= `unit price` <= 2.0"),
    (num(3, 1, 2, "int"), "1 <= `3` <= 2"),
])
def test_item_text(feature, text):
    assert feature_to_logical_str(feature) == text


def test_rule_logic_runs_in_the_native_grammar():
    frame = pd.DataFrame({"grade": [1, 2, 3, 1], "price": [15.0, 25.0, 99.0, np.nan],
                          "it's": ["O'Neil", "x", "O'Neil", "y"]})
    assert rule_mask(frame, rule_to_logical_expression(GRADE_PRICE)).tolist() == [True, False, True, False]
    quoted = rule([cat("it's", "O'Neil")], [num("grade", 1, 1, "int")])
    assert rule_mask(frame, rule_to_logical_expression(quoted)).tolist() == [True, True, False, True]
    with pytest.raises(IndexError):
        rule_to_logical_expression(rule([cat("grade")], [num("price", 1, 2)]))


def test_selection_is_inclusive_and_capped_at_nine_in_order():
    rules = [rule([cat("g", i)], [num("p", i, i + 1)], support=0.1, fitness=0.1) for i in range(12)]
    tests = RuleInterpreter().interpret(rules + [rule([cat("g", 99)], [num("p", 0, 1)], support=0.09)])
    assert len(tests) == 9
    assert [t.parameters["rule_logic"].split("==")[1].split(")")[0].strip() for t in tests] == [str(i) for i in range(9)]
    assert RuleInterpreter().interpret([]) == []


def test_unsupported_features_fail_only_when_selected():
    boolean = SimpleNamespace(name="b", dtype="bool", categories=None, min_val=None, max_val=None)
    skipped = rule([boolean], [num("p", 0, 1)], support=0.01)
    assert RuleInterpreter().interpret([skipped]) == []
    with pytest.raises(ValueError, match="^Unsupported feature type: bool$"):
        RuleInterpreter().interpret([rule([boolean], [num("p", 0, 1)])] + [GRADE_PRICE] * 9)


@pytest.mark.parametrize("features, condition", [
    ([cat("c", "a", 1, True)], '(c in ["a", 1, True])'),
    ([SimpleNamespace(name="code", dtype="cat", categories=None)], "(code in [])"),
    ([cat("who", "O'Neil")], '(who in ["O"Neil"])'),
    ([cat("g", 1), num("p", 0, 1.5)], "(g in [1]) & (p >= 0 & p <= 1.5)"),
    ([], ""),
])
def test_readable_conditions(features, condition):
    assert RuleInterpreter()._parse_antecedent_to_pandas_condition(features) == condition


def test_conditional_expectations_write_executable_row_conditions():
    tests = RuleInterpreter()._generate_expectations_from_rule(
        rule([cat("grade", 1, 2)], [num("price", 10.0, 20.0), cat("band", "lo")]))
    price, band = tests
    assert price.name == "expect_column_values_to_be_between" and price.category is Category.GREAT_EXPECTATIONS
    assert price.parameters == {"column": "price", "min_value": 10.0, "max_value": 20.0, "strict_min": False,
                                "strict_max": False, "row_condition": "(`grade` == 1 or `grade` == 2)",
                                "condition_parser": "pandas", "mostly": 0.8 - 0.05}
    assert price.description == ("When (`grade` == 1 or `grade` == 2), expect price to satisfy the condition. "
                                 "Condition -> value_set: min-> 10.0, max-> 20.0 \nConfidence: 0.8, Support: 0.25.")
    assert band.parameters["value_set"] == ["lo"] and band.feature_type == [FeatureType.CATEGORICAL]
    assert "value_set: ['lo']\nConfidence" in band.description
    frame = pd.DataFrame({"grade": [1, 3]})
    assert rule_mask(frame, price.parameters["row_condition"]).tolist() == [True, False]


# Rules as the census sample gave them: only those whose test unrelated columns would fail are offered.
@pytest.mark.parametrize("confidence, counts, offered", [
    (0.005, {}, False),                                        # asks a share of 0: cannot fail
    (0.3, {"antecedent_count": 900, "rhs_support": 0.1}, True),      # three times as often as by chance
    (0.879, {"antecedent_count": 265, "rhs_support": 0.860}, False),   # sex(Male) -> race(White): chance
    (0.815, {"antecedent_count": 135, "rhs_support": 0.858}, False),   # below chance
    (1.0, {"antecedent_count": 4, "rhs_support": 0.56}, False),        # four rows hold by chance often
    (1.0, {"antecedent_count": 18, "rhs_support": 0.338}, True),       # relationship(Wife) -> sex(Female)
    (0.596, {"antecedent_count": 1328, "rhs_support": 0.396}, True),   # sex(Male) -> relationship(Husband)
    (0.9, {}, True),                                           # no counts to judge chance by
])
def test_a_rule_whose_test_chance_would_pass_is_not_offered(confidence, counts, offered):
    mined = SimpleNamespace(**vars(rule([cat("grade", 1)], [cat("kind", "a")], confidence=confidence)), **counts)
    assert len(RuleInterpreter().interpret([mined])) == int(offered)
