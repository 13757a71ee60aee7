"""Every value a pandas scan reports equals the one SciPy, scikit-learn, NumPy or pandas computes for the
same rows, on columns drawn as users bring them: ties, whole numbers, constants, a lone value beside
missing ones, a side with no value, infinities, magnitudes near 1e300 and 1e-300, negative zero,
booleans, categories with unused or one-sided values, text variants, dates, very unequal sides, text and
multi-class labels, predictions of one class."""

from __future__ import annotations

import itertools
import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st
from scipy import stats
from scipy.spatial.distance import jensenshannon
from sklearn import metrics as sk_metrics

from ovix_vantrel.core import projects
from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.abstract_dataset import DatasetSegment
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from ovix_vantrel.core.measures import measures

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning", "ignore::RuntimeWarning")

DRAWS = settings(max_examples=25, derandomize=True, deadline=None,
                 suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
# Bounds at the edge of each measure's values (a distance's 0, a p-value's 1), so each measured value but
# the edge itself is reported with its issue.
EDGES = {"psi": 0.0, "jensen_shannon": 0.0, "kolmogorov_smirnov": 1.0, "anderson_darling": 1.0}
EVERY_DRIFT = {name: (EDGES[name], EDGES[name]) for name in ("psi", "jensen_shannon", "kolmogorov_smirnov")}
EVERY_CHANGE = {name: (EDGES[name], EDGES[name]) for name in ("kolmogorov_smirnov", "anderson_darling")}
_names = itertools.count()


def _same(found, expected, rel: float = 1e-9) -> bool:
    """Equal to ``rel``, "not computable" (None or NaN) on both sides included."""
    found = math.nan if found is None else float(found)
    if math.isnan(expected):
        return math.isnan(found)
    return not math.isnan(found) and abs(found - expected) <= rel * max(abs(expected), 1e-300)


def _snapshot(base: pd.Series, comparison: pd.Series, categorical: bool):
    """A snapshot comparing the column ``x`` of two datasets, each with a binary label."""
    def dataset(column: pd.Series, name: str):
        frame = pd.DataFrame({"x": column.reset_index(drop=True), "y": np.arange(len(column)) % 2})
        return SimpleDatasetBuilder.datasets(training_features=frame, label="y", cat_col=["x"] if categorical else [],
                                             cont_col=[] if categorical else ["x"], name=name, register_creation=False)

    name = f"draw {next(_names)}"
    return projects.open("generated").snapshots.create(
        name=name, dataset=dataset(base, "base"), comparison_dataset=dataset(comparison, "comparison"), model=None)


def _reported_as(found, expected, measure: str) -> bool:
    """``_same``, where a value at its measure's edge, which passes every bound, is not reported."""
    if found is None and expected == EDGES[measure]:
        return True
    return _same(found, expected)


def _values_by(issues: pd.DataFrame, key: str, value: str) -> dict:
    return {k: v for k, v in zip(issues[key], issues[value])}


# ---- numeric columns --------------------------------------------------------------------------

NUMERIC_KINDS = ["normal", "ties", "whole", "constant", "one value", "no value", "missing", "infinite", "negative zero",
                 "mixture", "heavy tails", "lattice", "near constant with one outlier", "probabilities"]
SCALES = [1.0, 1e300, 1e-300, 1e-310]


def numeric_column(kind: str, size: int, scale: float, rng: np.random.Generator) -> pd.Series:
    if kind == "whole":
        return pd.Series(rng.integers(-40, 60, size))
    if kind == "64-bit integers near both ends":
        return pd.Series(rng.choice([-1, 1], size) * (2**63 - 1 - rng.integers(0, 1000, size)))
    values = {
        "normal": lambda: rng.normal(0.3, 1.0, size),
        "ties": lambda: rng.integers(0, 4, size).astype(float),
        "constant": lambda: np.full(size, 3.0),
        "one value": lambda: np.r_[2.5, np.full(size - 1, np.nan)],
        "no value": lambda: np.full(size, np.nan),
        "missing": lambda: np.where(rng.random(size) < 0.3, np.nan, rng.normal(0, 2, size)),
        "infinite": lambda: np.where(rng.random(size) < 0.2, rng.choice([np.inf, -np.inf], size), rng.normal(0, 1, size)),
        "negative zero": lambda: rng.choice([-0.0, 0.0, 1.0], size),
        "mixture": lambda: np.where(rng.random(size) < 0.7, rng.normal(0, 1, size), rng.normal(40, 0.01, size)),
        "heavy tails": lambda: rng.standard_t(1, size),
        "lattice": lambda: rng.integers(0, 11, size) * 0.1,
        "near constant with one outlier": lambda: np.where(np.arange(size) == size // 2, 1e6, 5.0),
        "probabilities": lambda: rng.choice([0.0, 0.25, 1.0], size),
        "infinities alone": lambda: rng.choice([np.inf, -np.inf, np.nan], size),
        "near the largest double": lambda: rng.choice([-1.0, 1.0], size) * rng.uniform(0.5, 0.95, size) * 1.79e308,
        "subnormal steps": lambda: rng.integers(-3, 4, size) * 5e-324,
    }[kind]()
    return pd.Series(values * scale)


@st.composite
def numeric_pairs(draw):
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    scale = draw(st.sampled_from(SCALES))
    sizes = draw(st.sampled_from([(5, 100_000), (100_000, 5)])) if draw(st.integers(0, 9)) == 0 else (
        draw(st.sampled_from([1, 2]) | st.integers(1, 200)), draw(st.sampled_from([1, 2]) | st.integers(1, 200)))
    kinds = draw(st.sampled_from(NUMERIC_KINDS)), draw(st.sampled_from(NUMERIC_KINDS))
    return tuple(numeric_column(kind, size, scale, rng) for kind, size in zip(kinds, sizes))


def scott_edges(base: np.ndarray, comparison: np.ndarray, rows: int) -> np.ndarray:
    """Scott's equal-width edges over the finite values of both samples, the spread taken on the values
    scaled near 1 (NumPy's own overflows near 1e300 and vanishes near 1e-300)."""
    finite = np.concatenate([base, comparison])
    finite = finite[np.isfinite(finite)]
    low, high = finite.min(), finite.max()
    unit = np.max(np.abs(finite)) or 1.0
    spread = np.std(finite / unit) * unit
    with np.errstate(over="ignore"):
        span = high - low
    if np.isinf(span):
        # A span no double holds (values near both ends of the doubles): Rice's count of bins, each edge
        # weighed from the two ends.
        shares = np.arange(0, np.ceil(2.0 * rows ** 0.3333333333333333) + 1) / np.ceil(2.0 * rows ** 0.3333333333333333)
        return low * (1.0 - shares) + high * shares
    bins = span / (3.49 * spread / rows ** 0.3333333333333333) if spread > 0 and span != 0 else 1
    return np.arange(0, bins + 1) / bins * span + low


def floored_psi(expected: np.ndarray, new: np.ndarray) -> float:
    expected, new = (np.where(shares == 0, 0.0001, shares) for shares in (expected, new))
    return float(np.sum((expected - new) * np.log(expected / new)))


def numeric_drift_references(base: pd.Series, comparison: pd.Series) -> dict:
    present = [side.dropna().to_numpy(dtype=float) for side in (base, comparison)]
    references = {"kolmogorov_smirnov": stats.ks_2samp(*present).pvalue if all(map(len, present)) else math.nan}
    if not all(map(len, present)) or not np.isfinite(np.concatenate(present)).any():
        return {**references, "psi": math.nan, "jensen_shannon": math.nan}
    # Scott's n is of the values binned: those present, and of them the finite ones where the edges span
    # only those.
    edges = scott_edges(*present, rows=int(np.isfinite(np.concatenate(present)).sum()))
    shares = [np.histogram(side[np.isfinite(side)], edges)[0] / len(side) for side in present]
    return {**references, "psi": floored_psi(*shares), "jensen_shannon": float(jensenshannon(*shares))}


# Kinds the draws above do not take, each against an ordinary sample and against one of its own kind.
EXTRA_NUMERIC_KINDS = ["infinities alone", "near the largest double", "subnormal steps", "64-bit integers near both ends"]
EXTRA_PAIRS = [
    (numeric_column(kind, 40, 1.0, np.random.default_rng(index)),
     numeric_column(other, 30, 1.0, np.random.default_rng(index + 10)))
    for index, kind in enumerate(EXTRA_NUMERIC_KINDS) for other in (kind, "normal")
]


def _with_extra_pairs(test):
    for pair in EXTRA_PAIRS:
        test = example(pair=pair)(test)
    return test


@DRAWS
@given(pair=numeric_pairs())
@_with_extra_pairs
def test_numeric_drift_measures_equal_their_references(judged_by_bound_alone, db, pair):
    base, comparison = pair
    _, issues, _ = _snapshot(base, comparison, categorical=False).scan_drift_metrics(
        thresholds=EVERY_DRIFT, drift_measures=list(EVERY_DRIFT))
    found = _values_by(issues, "measure", "measure_value")
    for measure, expected in numeric_drift_references(base, comparison).items():
        assert _reported_as(found.get(measure), expected, measure), (measure, found.get(measure), expected)


@DRAWS
@given(pair=numeric_pairs())
@_with_extra_pairs
def test_distribution_change_metrics_equal_their_references(judged_by_bound_alone, db, pair):
    base, comparison = pair
    _, issues, _ = _snapshot(base, comparison, categorical=False).scan_distribution_change(thresholds=EVERY_CHANGE)
    found = _values_by(issues, "metric", "metric_value")
    present = [side.dropna().to_numpy(dtype=float) for side in (base, comparison)]
    expected = {"kolmogorov_smirnov": math.nan, "anderson_darling": math.nan}
    if all(map(len, present)):
        expected["kolmogorov_smirnov"] = stats.ks_2samp(*present).pvalue
        try:
            expected["anderson_darling"] = stats.anderson_ksamp(present, variant="midrank").pvalue
        except ValueError:  # one value in all: nothing changed
            expected["anderson_darling"] = 1.0
        except IndexError:  # two values: SciPy fails where it gives NaN on three
            expected["anderson_darling"] = math.nan
    for metric, value in expected.items():
        assert _reported_as(found.get(metric), value, metric), (metric, found.get(metric), value)


@pytest.mark.parametrize("dtype, scale", [("float32", 1.0), ("float32", 1e30), ("Float64", 1e300), ("Float64", 1e-300),
                                          ("Int64", 1.0)])
def test_drift_of_other_number_types_is_that_of_their_values(judged_by_bound_alone, db, dtype, scale):
    rng = np.random.default_rng(9)
    base, comparison = (pd.Series(np.round(rng.normal(shift, 1.0, size) * 4) / 4 * scale)
                        for shift, size in ((0.0, 120), (0.6, 70)))
    base.iloc[5] = np.nan
    typed = [side.astype(dtype if dtype != "Int64" else "float64").astype(dtype) if dtype != "Int64"
             else (side * 4).astype("Int64") for side in (base, comparison)]
    _, issues, _ = _snapshot(*typed, categorical=False).scan_drift_metrics(
        thresholds=EVERY_DRIFT, drift_measures=list(EVERY_DRIFT))
    found = _values_by(issues, "measure", "measure_value")
    as_floats = [pd.Series(side.to_numpy(dtype=np.float64, na_value=np.nan)) for side in typed]
    for measure, expected in numeric_drift_references(*as_floats).items():
        assert _reported_as(found.get(measure), expected, measure), (measure, found.get(measure), expected)


def test_drift_of_dates_bins_their_nanoseconds(db):
    rng = np.random.default_rng(5)
    base = pd.Series(pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 900, 150), unit="D"))
    base.iloc[::6] = pd.NaT
    comparison = pd.Series(pd.Timestamp("2020-06-01") + pd.to_timedelta(rng.integers(0, 900, 70), unit="D"))
    _, issues, _ = _snapshot(base, comparison, categorical=False).scan_drift_metrics(
        thresholds=EVERY_DRIFT, drift_measures=list(EVERY_DRIFT))
    as_numbers = [pd.Series(np.where(side.isna(), np.nan, side.astype("int64").astype(float))) for side in (base, comparison)]
    found = _values_by(issues, "measure", "measure_value")
    for measure, expected in numeric_drift_references(*as_numbers).items():
        assert _reported_as(found.get(measure), expected, measure), measure


# ---- categorical columns ----------------------------------------------------------------------

def categorical_pair(kind: str, sizes: tuple, rng: np.random.Generator) -> tuple:
    first, second = sizes
    if kind == "bool":
        return pd.Series(rng.random(first) < 0.3), pd.Series(rng.random(second) < 0.6)
    if kind == "nullable bool":
        base = pd.Series(rng.random(first) < 0.3).astype("boolean")
        base.iloc[::4] = pd.NA
        return base, pd.Series(rng.random(second) < 0.6).astype("boolean")
    if kind == "unused categories":
        categories = ["a", "b", "c", "z"]
        return (pd.Series(pd.Categorical(rng.choice(["a", "b"], first), categories=categories)),
                pd.Series(pd.Categorical(rng.choice(["b", "c"], second), categories=categories)))
    if kind == "one-sided categories":
        return (pd.Series(pd.Categorical(rng.choice(["a", "b"], first))),
                pd.Series(pd.Categorical(rng.choice(["b", "q"], second))))
    if kind == "text variants":
        return (pd.Series(rng.choice(["é", "e\u0301", " x", "x", "X"], first), dtype=object),
                pd.Series(rng.choice(["é", "x ", "x"], second), dtype=object))
    if kind == "text with missing":
        base = pd.Series(rng.choice(["a", "b"], first), dtype=object)
        base.iloc[::5] = None
        return base, pd.Series(rng.choice(["a", "b", "c"], second), dtype=object)
    if kind == "whole numbers":
        return pd.Series(rng.integers(0, 3, first)), pd.Series(rng.integers(1, 5, second))
    if kind == "names that collide as text":
        labels = np.array([True, "True", False, "False"], dtype=object)
        return (pd.Series(pd.Categorical(list(rng.choice(labels, first)))),
                pd.Series(pd.Categorical(list(rng.choice(labels[:3], second)))))
    if kind == "booleans as objects":
        return (pd.Series(list(rng.random(first) < 0.3), dtype=object),
                pd.Series(list(rng.random(second) < 0.6), dtype=object))
    if kind == "very many categories":
        return (pd.Series([f"c{v}" for v in rng.integers(0, 700, first)], dtype=object),
                pd.Series([f"c{v}" for v in rng.integers(300, 1000, second)], dtype=object))
    return pd.Series(rng.choice(["a", "b"], first), dtype=object), pd.Series([None] * second, dtype=object)


CATEGORICAL_KINDS = ["bool", "nullable bool", "unused categories", "one-sided categories", "text variants",
                     "text with missing", "whole numbers", "no value", "names that collide as text",
                     "booleans as objects", "very many categories"]


def category_shares_references(base: pd.Series, comparison: pd.Series) -> dict:
    present = [side.dropna().astype(object) for side in (base, comparison)]
    if not all(map(len, present)):
        return {"psi": math.nan, "jensen_shannon": math.nan}
    categories = list(dict.fromkeys(itertools.chain(*present)))
    shares = [np.array([(side == category).sum() for category in categories]) / len(side) for side in present]
    return {"psi": floored_psi(*shares), "jensen_shannon": float(jensenshannon(*shares))}


@DRAWS
@given(seed=st.integers(0, 2**32 - 1), kind=st.sampled_from(CATEGORICAL_KINDS),
       sizes=st.tuples(st.integers(1, 200), st.integers(1, 200)))
def test_categorical_drift_measures_equal_their_references(judged_by_bound_alone, db, seed, kind, sizes):
    base, comparison = categorical_pair(kind, sizes, np.random.default_rng(seed))
    measured = ["psi", "jensen_shannon"]
    _, issues, _ = _snapshot(base, comparison, categorical=True).scan_drift_metrics(
        thresholds={name: EVERY_DRIFT[name] for name in measured}, drift_measures=measured)
    found = _values_by(issues, "measure", "measure_value")
    for measure, expected in category_shares_references(base, comparison).items():
        assert _reported_as(found.get(measure), expected, measure), (measure, found.get(measure), expected)


# ---- outliers and association measures -------------------------------------------------------------

@pytest.mark.parametrize("scale", [1.0, 1e300, 1.9e307, 1e-300])
def test_outliers_of_any_magnitude_are_those_numpy_finds_on_the_scaled_values(db, scale):
    values = np.random.default_rng(3).normal(0, 1, 300)
    values[[7, 70]] = [8.0, -9.0]
    frame = pd.DataFrame({"x": values * scale, "y": np.arange(300) % 2})
    dataset = SimpleDatasetBuilder.datasets(training_features=frame, label="y", cat_col=[], cont_col=["x"],
                                            name="outliers", register_creation=False)
    snapshot = projects.open("generated").snapshots.create(name=f"outliers {scale}", dataset=dataset, model=None)
    _, issues, _ = snapshot.scan_outliers(threshold=3.0)
    expected = int((np.abs(stats.zscore(values)) > 3.0).sum())
    assert expected >= 2
    assert list(issues["measure_value"]) == [expected]


def _complete(x, y):
    x, y = pd.Series(list(x), dtype=object), pd.Series(list(y), dtype=object)
    kept = ~(x.isna() | y.isna())
    return x[kept].tolist(), np.array(y[kept].tolist(), dtype=float)


def _pairs_of_categories(x: list, y: np.ndarray):
    categories = list(dict.fromkeys(x))
    groups = [y[np.array(x, dtype=object) == category] for category in categories]
    return categories, groups


def rank_biserial_reference(x, y) -> float:
    x, y = _complete(x, y)
    categories, groups = _pairs_of_categories(x, y)
    if len(x) < 2 or len(categories) < 2:
        return math.nan
    best = None
    for a, b in itertools.combinations(groups, 2):
        coefficient = 2 * stats.mannwhitneyu(a, b).statistic / (len(a) * len(b)) - 1
        best = coefficient if best is None or abs(coefficient) > abs(best) else best
    return best


def epsilon_squared_reference(x, y) -> float:
    x, y = _complete(x, y)
    categories, groups = _pairs_of_categories(x, y)
    if len(x) < 2 or len(categories) < 2 or np.all(y == y[0]):
        return math.nan  # no spread: the statistic is undefined
    return stats.kruskal(*groups).statistic * (len(y) + 1) / (len(y) ** 2 - 1)


def cramers_v_reference(x, w) -> float:
    pairs = pd.DataFrame({"x": list(x), "w": list(w)}, dtype=object).dropna()
    table = pd.crosstab(pairs["x"], pairs["w"]).to_numpy()
    if len(x) < 2 or min(table.shape) < 2:
        return math.nan
    return float(stats.contingency.association(table, method="cramer"))


CONTINUOUS_KINDS = {
    "normal": lambda rng, n: rng.normal(0, 1, n), "ties": lambda rng, n: rng.integers(0, 3, n).astype(float),
    "constant": lambda rng, n: np.full(n, 2.0), "huge": lambda rng, n: rng.normal(0, 1, n) * 1e300,
    "tiny": lambda rng, n: rng.normal(0, 1, n) * 1e-300,
    "missing": lambda rng, n: np.where(rng.random(n) < 0.3, np.nan, rng.normal(0, 1, n)),
    "large offset": lambda rng, n: 1e9 + rng.integers(0, 3, n).astype(float),
    "binary": lambda rng, n: (rng.random(n) < 0.5) * 1.0,
}
CATEGORY_KINDS = {
    "text": lambda rng, n: rng.choice(["a", "b", "c"], n).astype(object), "bool": lambda rng, n: rng.random(n) < 0.5,
    "one value": lambda rng, n: np.array(["z"] * n, dtype=object),
    "text with missing": lambda rng, n: np.where(rng.random(n) < 0.3, None, rng.choice(["a", "b"], n)).astype(object),
    "whole numbers": lambda rng, n: rng.integers(0, 4, n),
    "unicode": lambda rng, n: rng.choice(["é", "e\u0301", " é"], n).astype(object),
}


@settings(max_examples=60, derandomize=True, deadline=None)
@given(seed=st.integers(0, 2**32 - 1), size=st.integers(2, 80), continuous=st.sampled_from(sorted(CONTINUOUS_KINDS)),
       other=st.sampled_from(sorted(CONTINUOUS_KINDS)), category=st.sampled_from(sorted(CATEGORY_KINDS)),
       other_category=st.sampled_from(sorted(CATEGORY_KINDS)))
def test_association_measures_equal_their_references(seed, size, continuous, other, category, other_category):
    rng = np.random.default_rng(seed)
    y, z = CONTINUOUS_KINDS[continuous](rng, size), CONTINUOUS_KINDS[other](rng, size)
    x, w = CATEGORY_KINDS[category](rng, size), CATEGORY_KINDS[other_category](rng, size)
    kept_y, kept_z = _complete(y, z)[1], _complete(z, y)[1]
    # SciPy's pearsonr normalises the variables first, so values near 1e300 or 1e-300 keep their r.
    constant = len(kept_y) < 2 or np.all(kept_y == kept_y[0]) or np.all(kept_z == kept_z[0])
    pearson = math.nan if constant else float(stats.pearsonr(kept_y, kept_z)[0])
    spearman = float(stats.spearmanr(kept_y, kept_z)[0]) if len(kept_y) >= 2 else math.nan
    cases = [
        (measures.pearsons(y, z), pearson), (measures.pointbiserial(y, z), pearson),
        (measures.spearmans(y, z), spearman),
        (measures.rankbiserial(list(x), y), rank_biserial_reference(x, y)),
        (measures.epsilonSquare(list(x), y), epsilon_squared_reference(x, y)),
        (measures.cramersv(list(x), list(w)), cramers_v_reference(x, w)),
    ]
    for measured, expected in cases:
        assert _same(measured.value, expected), (measured, expected)


# ---- accuracy and bias metrics -----------------------------------------------------------------------

LABELLINGS = {
    "text, three classes": (["cat", "dog", "eel"], "dog", "cat"),
    "text with a trailing space": (["no", "yes "], "yes ", "no"),
    "booleans": ([False, True], True, False),
    "whole numbers": ([0, 1], 1, 0),
}


def _labels(classes, codes):
    return pd.Series(np.array(classes, dtype=object)[codes]).infer_objects()


def _recall(labels, predictions, of) -> float:
    return sk_metrics.recall_score(list(labels), list(predictions), labels=[of], average="macro") \
        if (np.asarray(labels, dtype=object) == of).any() else math.nan


@DRAWS
@given(seed=st.integers(0, 2**32 - 1), rows=st.integers(3, 300), labelling=st.sampled_from(sorted(LABELLINGS)),
       shape=st.sampled_from(["plain", "one class predicted", "a class absent from validation",
                              "predictions equal to labels"]))
def test_accuracy_and_bias_metrics_equal_scikit_learn(db, seed, rows, labelling, shape):
    rng = np.random.default_rng(seed)
    classes, positive, negative = LABELLINGS[labelling]
    rows *= 2
    codes = rng.integers(0, len(classes), rows)
    codes[:len(classes)] = range(len(classes))  # every class among the labels, or the scans refuse an outcome
    if shape == "a class absent from validation":
        codes[rows // 2:] = np.where(codes[rows // 2:] == len(classes) - 1, 0, codes[rows // 2:])
    predicted = np.where(rng.random(rows) < 0.3, rng.integers(0, len(classes), rows), codes)
    if shape == "one class predicted":
        predicted[:] = classes.index(positive)
    if shape == "predictions equal to labels":
        predicted = codes.copy()
    sex = rng.choice(["F", "M", "X"], rows)
    sex[:2] = ["M", "F"]  # both groups in the data, or the scans refuse them by name
    frame = pd.DataFrame({"a": rng.normal(0, 1, rows), "sex": sex,
                          "y": _labels(classes, codes), "pred": _labels(classes, predicted)})
    bias = BiasParams("sex", "M", "F", positive, negative)
    dataset = BiasDatasetBuilder.datasets(
        training_features=frame.iloc[: rows // 2], validation_features=frame.iloc[rows // 2:], label="y",
        cat_col=["sex"], cont_col=["a"], prediction="pred", bias_params=bias, name="labels", register_creation=False)
    snapshot = projects.open("generated").snapshots.create(name=f"labels {next(_names)}", dataset=dataset, model=None,
                                                          bias_params=bias)
    validation = frame.iloc[rows // 2:]

    _, issues, _ = snapshot.scan_accuracy_metrics(
        thresholds={name: (2.0, 3.0) for name in ("accuracy", "true_pos_rate", "true_neg_rate")},
        positive_outcome_label=positive, negative_outcome_label=negative)
    found = _values_by(issues, "metric", "metric_value")
    assert _same(found.get("accuracy"), sk_metrics.accuracy_score(list(validation["y"]), list(validation["pred"])))
    assert _same(found.get("true_pos_rate"), _recall(validation["y"], validation["pred"], positive))
    assert _same(found.get("true_neg_rate"), _recall(validation["y"], validation["pred"], negative))

    def rates(group: str) -> dict:
        rows_of = validation[validation["sex"] == group]
        parity = float(np.mean(np.asarray(rows_of["pred"], dtype=object) == positive)) if len(rows_of) else math.nan
        tpr = _recall(rows_of["y"], rows_of["pred"], positive)
        return {"demographic_parity": parity, "equal_odds_tpr": tpr, "equal_opportunity": tpr,
                "equal_odds_tnr": _recall(rows_of["y"], rows_of["pred"], negative)}

    privileged, unprivileged = rates("M"), rates("F")
    _, issues, _ = snapshot.scan_bias_metrics(thresholds={name: (-1.0, -1.0) for name in privileged},
                                              metric_filter=list(privileged))
    found = _values_by(issues, "metric", "metric_value")
    for metric in privileged:
        expected = abs(privileged[metric] - unprivileged[metric])
        assert _same(None if found.get(metric) is None else abs(found[metric]), expected, rel=1e-12), metric


# ---- segments of the root-cause search ---------------------------------------------------------------

@settings(max_examples=8, derandomize=True, deadline=None, suppress_health_check=list(HealthCheck))
@given(seed=st.integers(0, 2**32 - 1), kinds=st.tuples(*[st.sampled_from(NUMERIC_KINDS)] * 2),
       sizes=st.tuples(st.sampled_from([3, 40, 300]), st.sampled_from([3, 40, 300])))
@example(seed=0, kinds=("no value", "normal"), sizes=(40, 40))
def test_drift_segments_select_the_rows_they_name_and_measure_them(db, seed, kinds, sizes):
    """Every segment's rule, read back by the dataset, selects the rows of its mask, as many as its volume,
    and the Kolmogorov-Smirnov p-value of a segment is SciPy's on the rows its rule selects on both sides (a
    side without values of the scored column included)."""
    rng = np.random.default_rng(seed)

    def frame(kind: str, size: int, shift: float) -> pd.DataFrame:
        group = rng.choice(np.array(["a", "b", "it's", None], dtype=object), size)
        x = numeric_column(kind, size, 1.0, rng).to_numpy(dtype=float) + np.where(group == "a", shift, 0.0)
        return pd.DataFrame({"x": x, "g": group, "y": rng.integers(0, 2, size)})

    frames = frame(kinds[0], sizes[0], 0.0), frame(kinds[1], sizes[1], 2.0)
    datasets = [SimpleDatasetBuilder.datasets(training_features=rows, label="y", cat_col=["g"], cont_col=["x"],
                                              name=name, register_creation=False)
                for rows, name in zip(frames, ("base", "comparison"))]
    snapshot = projects.open("generated").snapshots.create(name=f"segments {next(_names)}", dataset=datasets[0],
                                                          comparison_dataset=datasets[1], model=None)
    segments, issues, _ = snapshot.scan_drift_metrics_rca()
    selected = {}
    for _, segment in segments.iterrows():
        rule = segment["business_rule"]
        masks = [np.ones(len(rows), dtype=bool) if rule == "all" else
                 np.asarray(dataset.get_eval(DatasetSegment.ALL, rule), dtype=bool)
                 for dataset, rows in zip(datasets, frames)]
        assert masks[0].sum() == segment["number_of_samples"] == np.asarray(segment["mask"]).sum(), rule
        assert (masks[0] == np.asarray(segment["mask"], dtype=bool)).all(), rule
        selected[segment["name"]] = masks
    for _, issue in issues[issues["measure"] == "kolmogorov_smirnov"].iterrows():
        sides = [rows[issue["feature"]][mask].dropna().to_numpy(dtype=float)
                 for rows, mask in zip(frames, selected[issue["segment"]])]
        expected = stats.ks_2samp(*sides).pvalue if all(map(len, sides)) else math.nan
        assert _same(issue["measure_value"], expected), (issue["segment"], issue["measure_value"], expected)
