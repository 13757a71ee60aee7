import logging
import math

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.algorithms import OvixMetricDecisionTreeDataset, OvixMetricDecisionTreePandas
from ovix_vantrel.core.algorithms._native_splits import SharedSplitColumns
from ovix_vantrel.core.algorithms.abstract_decision_tree import TreeNode
from ovix_vantrel.core.datasets.pandas import SimplePandasDataset
from ovix_vantrel.core.metrics.accuracy import accuracy
from ovix_vantrel.core.metrics.metrics import metric_diff
from ovix_vantrel.core.models import Model
from ovix_vantrel.core.utils import load_sample

class Record:
    def __init__(self, name, value):
        self.name, self.value = name, value


def recording_metric(calls, value=0.5):
    def mean_label(**kwargs):
        calls.append(kwargs)
        return Record("mean_label", value if callable(value) is False else value(kwargs))

    return mean_label


@pytest.fixture
def frames():
    rng = np.random.default_rng(3)
    n = 400
    x = pd.DataFrame({"a": rng.normal(size=n), "b": rng.integers(0, 5, n).astype(float), "c": rng.choice(["u", "v", "w"], n)})
    y = pd.DataFrame({"t": rng.integers(0, 2, n)})
    pred = y["t"].to_numpy().copy()
    wrong = (x["a"] > 0.5) & (x["c"] == "v")
    pred[wrong] = 1 - pred[wrong]
    pred[rng.random(n) < 0.1] ^= 1
    return x, y, pred


def listing(tree):
    return {name: (summary.score, summary.number_of_samples) for name, summary in tree.get_all_segments().items()}


@pytest.mark.parametrize("settings", [{}, {"min_samples": 30, "max_depth": 3}, {"maximize": True, "threshold": 0.9}])
def test_native_accuracy_sweep_grows_the_python_tree(frames, settings, monkeypatch):
    x, y, pred = frames
    trees = []
    for native in (True, False):
        monkeypatch.setattr(OvixMetricDecisionTreePandas, "native_split_search", native)
        settings = {"maximize": False, "threshold": 0.8, **settings}
        tree = OvixMetricDecisionTreePandas(x=x, y=y, predictions=pred, categorical=["c"], continuous=["a", "b"], **settings)
        tree.build_decision_tree()
        trees.append(listing(tree))
    assert trees[0] == trees[1]
    assert len(trees[0]) > 1


@pytest.mark.parametrize("find_most_granular", [False, True])
def test_weighed_trees_choose_the_python_trees_splits_among_equal_scores(frames, find_most_granular, monkeypatch):
    # Whole numbers give runs of candidates with the same sides, and a copy of a column gives another
    # column of the same scores: the first of the best is taken, as the Python path takes it one by one.
    x, y, pred = frames
    x = x.assign(a_copy=x["a"])
    trees = []
    for native in (True, False):
        monkeypatch.setattr(OvixMetricDecisionTreePandas, "native_split_search", native)
        tree = OvixMetricDecisionTreePandas(x=x, y=y, predictions=pred, categorical=["c"], continuous=["a", "b", "a_copy"],
                                            maximize=False, threshold=0.8, min_samples=20,
                                            find_most_granular=find_most_granular)
        tree.weighs_side_sizes = True
        tree.build_decision_tree()
        trees.append((listing(tree), [getattr(node, "split", None) for node in tree.nodes]))
    assert trees[0] == trees[1]
    assert len(trees[0][0]) > 3 and not any(split and split[0] == "a_copy" for split in trees[0][1])


def test_trees_sharing_sorted_columns_grow_as_trees_alone(frames):
    # With b's ties and missing values in a, three trees of one search over the same frame, each node of a
    # third of the rows or more walking the shared sorted columns, list what each lists alone.
    x, y, pred = frames
    x = x.assign(a=x["a"].mask(x.index % 9 == 0))
    settings = [dict(maximize=False, threshold=0.8, min_samples=20, find_most_granular=True),
                dict(maximize=True, threshold=0.95, min_samples=20, find_most_granular=True),
                dict(maximize=False, threshold=0.5, min_samples=40)]
    shared = SharedSplitColumns()
    listings = []
    for sharing in (None, shared):
        trees = [OvixMetricDecisionTreePandas(x=x, y=y, predictions=pred, categorical=["c"], continuous=["a", "b"], **options)
                 for options in settings]
        for tree in trees:
            tree.shared_split_columns = sharing
            tree.build_decision_tree()
        listings.append([listing(tree) for tree in trees])
    assert listings[0] == listings[1] and all(len(found) > 1 for found in listings[0])


def users_columns(kind, n, rng):
    if kind == "whole numbers":
        return rng.integers(-50, 50, n)
    if kind == "truth values":
        return rng.random(n) < 0.3
    if kind == "dates":
        return pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 400, n), unit="D")
    if kind == "constant":
        return np.full(n, 7.0)
    values = rng.normal(size=n)
    values[rng.random(n) < 0.2] = np.nan
    return values


@pytest.mark.parametrize("kind", ["whole numbers", "truth values", "dates", "constant", "numbers with gaps"])
def test_native_sweeps_of_users_columns_grow_the_python_tree(kind, monkeypatch):
    # Each node's columns are read natively out of the whole columns (numbers of any kind as floats), a
    # text column's categories from its codes; the tree is the one each candidate scored by the metric grows.
    rng = np.random.default_rng(8)
    n = 1_200
    x = pd.DataFrame({"a": rng.normal(size=n), "k": users_columns(kind, n, rng),
                      "c": rng.choice(np.array(["u", "v", "wé", None], dtype=object), n)})
    y = pd.DataFrame({"t": rng.integers(0, 2, n)})
    pred = y["t"].to_numpy().copy()
    # The predictions are wrong where the column of the case ranks high (NaN ranks nowhere) and c is "v".
    high = x["a" if kind == "constant" else "k"].rank(pct=True) > 0.6
    wrong = (high & (x["c"] == "v")).to_numpy()
    pred[wrong] = 1 - pred[wrong]
    trees = []
    for native in (True, False):
        monkeypatch.setattr(OvixMetricDecisionTreePandas, "native_split_search", native)
        tree = OvixMetricDecisionTreePandas(x=x, y=y, predictions=pred, categorical=["c"], continuous=["k"],
                                            maximize=False, threshold=0.8, min_samples=40)
        tree.build_decision_tree()
        trees.append(listing(tree))
    assert trees[0] == trees[1]
    assert len(trees[0]) > 1
    if kind in ("whole numbers", "numbers with gaps"):
        assert any("`k`" in name for name in trees[0])


def random_case(seed, labels=(0, 1), groups=("p", "q", "r")):
    """Features with a missing value or two, labels and predictions of the given values, a protected
    column; the predictions are worse and the positive outcome rarer where a > 0 and c is "v"."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(150, 400))
    a = rng.normal(size=n)
    a[rng.random(n) < 0.02] = np.nan
    x = pd.DataFrame({"a": a, "b": rng.integers(0, 6, n).astype(float), "c": rng.choice(["u", "v", "w"], n)})
    codes = rng.integers(0, 2, n)
    planted = (x["a"] > 0).to_numpy() & (x["c"] == "v").to_numpy()
    predicted = np.where(rng.random(n) < np.where(planted, 0.5, 0.15), 1 - codes, codes)
    predicted[planted & (rng.random(n) < 0.5)] = 0
    values = np.asarray(labels, dtype=object if isinstance(labels[0], str) else None)
    protected = np.asarray(groups, dtype=object)[rng.integers(0, len(groups), n)]
    return x, pd.DataFrame({"t": values[codes]}), values[predicted], protected


def grown(native, monkeypatch, **settings):
    monkeypatch.setattr(OvixMetricDecisionTreePandas, "native_split_search", native)
    tree = OvixMetricDecisionTreePandas(categorical=["c"], continuous=["a", "b"], **settings)
    tree.build_decision_tree()
    return [(name, repr(summary.score), summary.number_of_samples) for name, summary in tree.get_all_segments().items()]


@pytest.mark.parametrize("seed", [11, 12])
@pytest.mark.parametrize(
    "metric_name, labels, groups, settings",
    [
        ("true_pos_rate", (0, 1), None, {"positive_outcome_label": 1, "maximize": False, "threshold": 0.6}),
        ("true_neg_rate", ("no", "yes"), None, {"negative_outcome_label": "no", "maximize": False, "threshold": 0.6}),
        ("accuracy", (0, 1), None, {"maximize": True, "threshold": 0.95, "min_samples": 20}),
        ("demographic_parity", (0, 1), ("p", "q"), {"gap": True, "positive_outcome_label": 1, "privileged": "p",
                                                    "unprivileged": "q", "threshold": 0.3}),
        # Overlapping groups given as lists, a third group in neither.
        ("equal_odds_tpr", (0, 1), ("p", "q", "r"), {"gap": True, "positive_outcome_label": 1,
                                                     "privileged": ["p", "r"], "unprivileged": ["q", "r"]}),
        ("equal_opportunity", ("no", "yes"), ("p", "q"), {"gap": True, "positive_outcome_label": "yes",
                                                          "privileged": "p", "unprivileged": "q", "min_samples": 15}),
        ("equal_odds_tnr", (0, 1), ("p", "q"), {"use_metric_diff": True, "negative_outcome_label": 0,
                                                "privileged": "p", "unprivileged": "q", "maximize": False,
                                                "threshold": -0.2}),
        ("accuracy", (0, 1), ("p", "q"), {"use_metric_diff": True, "privileged": "p", "unprivileged": "q"}),
    ],
)
def test_counted_metric_sweeps_grow_the_python_tree(seed, metric_name, labels, groups, settings, monkeypatch):
    """The class counts of each side give the very scores of calling the metric (or the gap between the
    groups) on the side's rows: the same segments, scores and sizes."""
    from ovix_vantrel.core.algorithms.metric_decision_tree import GroupGap
    from ovix_vantrel.core.metrics.accuracy import metrics as accuracy_metrics
    from ovix_vantrel.core.metrics.bias import metrics as bias_metrics

    x, y, pred, protected = random_case(seed, labels, groups or ("p",))
    settings = dict(settings)
    metric = getattr(accuracy_metrics, metric_name, None) or getattr(bias_metrics, metric_name)
    if settings.pop("gap", False):
        metric = GroupGap(metric)
    arguments = dict(x=x, y=y, predictions=pred, metric=metric, protected=protected if groups else None,
                     min_samples=settings.pop("min_samples", 30), **settings)
    python, native = grown(False, monkeypatch, **arguments), grown(True, monkeypatch, **arguments)
    assert native == python
    assert len(native) > 1
    assert OvixMetricDecisionTreePandas(**arguments)._counted_metric() is not None  # the sweep did score them


@pytest.mark.parametrize(
    "family, handled, metric_name, gap",
    [
        ("accuracy", "true_pos_rate", "true_pos_rate", False),
        # equal_odds_tpr computes the rate through the accuracy family's true_pos_rate.
        ("accuracy", "true_pos_rate", "equal_odds_tpr", True),
        ("bias", "demographic_parity", "demographic_parity", True),
        ("calculation", "metric_diff", "demographic_parity", True),
    ],
)
def test_a_handler_for_arrays_is_called_not_swept(frames, monkeypatch, family, handled, metric_name, gap):
    """A back-end's own version of a metric (or of the group difference) computes every side."""
    from ovix_vantrel.core import calculation_handlers
    from ovix_vantrel.core.algorithms.metric_decision_tree import GroupGap
    from ovix_vantrel.core.metrics.accuracy import metrics as accuracy_metrics
    from ovix_vantrel.core.metrics.bias import metrics as bias_metrics

    calls = []

    def handler(*args, **kwargs):
        calls.append(kwargs)
        return 0.5

    if family == "calculation":
        monkeypatch.setattr(calculation_handlers, "GENERIC_CALCULATION_HANDLERS", calculation_handlers.defaultdict(dict))
        calculation_handlers.proxy_calculation_for_type(handled, np.ndarray)(handler)
    else:
        module = accuracy_metrics if family == "accuracy" else bias_metrics
        monkeypatch.setitem(module._family.handlers, handled, {np.ndarray: handler})
    x, y, pred = frames
    metric = getattr(accuracy_metrics, metric_name, None) or getattr(bias_metrics, metric_name)
    tree = OvixMetricDecisionTreePandas(
        x=x, y=y, predictions=pred, metric=GroupGap(metric) if gap else metric, continuous=["a", "b"],
        categorical=["c"], protected=np.where(x["c"] == "u", "p", "q"), privileged="p", unprivileged="q",
        positive_outcome_label=1, maximize=True, threshold=0.9, max_depth=1,
    )
    tree.build_decision_tree()
    assert tree._counted_metric() is None
    assert len(calls) > 10  # every side of every candidate


def test_root_score_title_and_dot(frames):
    x, y, pred = frames
    tree = OvixMetricDecisionTreePandas(x=x, y=y, predictions=pred, maximize=False, max_depth=1)
    tree.build_decision_tree()
    assert tree.nodes[0].score == pytest.approx(np.mean(pred == y["t"].to_numpy()))
    assert tree.get_title() == "accuracy metric RCA Decision Tree"
    assert 'label="accuracy metric RCA Decision Tree"' in tree.as_dot()


def test_construction_needs_a_prediction_source(frames):
    x, y, _ = frames
    with pytest.raises(ValueError, match="^No model or model predictions provided in the config.$"):
        OvixMetricDecisionTreePandas(x=x, y=y)


def test_model_predicts_all_rows_once_and_given_predictions_stand(frames):
    x, y, pred = frames
    seen = []

    class Counting:
        def predict(self, values):
            seen.append(np.asarray(values).shape)
            return np.zeros(len(values), dtype=int)

    tree = OvixMetricDecisionTreePandas(x=x, y=y, model=Counting())
    assert seen == [x.shape] and not tree.predictions.any()
    OvixMetricDecisionTreePandas(x=x, y=y, model=Counting(), predictions=pred)
    assert seen == [x.shape]


def _node(n):
    return TreeNode(np.ones(n, dtype=bool))


@pytest.mark.parametrize(
    "left_rows, min_samples, maximize, side_values, expected",
    [
        (1, 2, True, (0.2, 0.9), None),  # a side of one row: no metric call at all
        (6, 2, True, (0.2, 0.9), 0.9),
        (6, 2, False, (0.2, 0.9), 0.2),
        (12, 10, True, (0.2, 0.9), 0.2),  # 12 and 5 rows: the large left side alone
        (5, 10, True, (0.2, None), None),  # 5 and 12 rows: the large right side alone, even None
        (5, 6, True, (None, 0.4), 0.4),  # 5 and 6 rows, both small: combined, None loses
        (6, 2, True, (0.3, 0.3), 0.3),
        (6, 2, True, (math.nan, 0.9), "nan"),  # a NaN left side is returned
        (6, 2, True, (0.4, math.nan), 0.4),  # a NaN right side gives way
    ],
)
def test_split_score_by_side_sizes(left_rows, min_samples, maximize, side_values, expected, caplog):
    n = 17 if min_samples == 10 else 11
    x = pd.DataFrame({"a": np.arange(n, dtype=float)})
    y = pd.DataFrame({"t": np.zeros(n, dtype=int)})
    calls = []
    answers = iter(side_values)
    metric = recording_metric(calls, lambda kwargs: next(answers) if len(kwargs["pred"]) < n else 0.5)
    tree = OvixMetricDecisionTreePandas(x=x, y=y, predictions=np.zeros(n), metric=metric, min_samples=min_samples, maximize=maximize)
    node = _node(n)
    with caplog.at_level(logging.DEBUG):
        score = tree.score_split_continuous(node, float(left_rows - 1), "a")
    if expected is None and left_rows == 1:
        assert calls == [] and not caplog.records
    if expected == "nan":
        assert math.isnan(score)
    else:
        assert score == expected


def test_bias_keys_and_metric_diff(frames):
    x, y, pred = frames
    protected = np.where(x["c"] == "u", "p", "q")
    calls = []
    tree = OvixMetricDecisionTreePandas(
        x=x, y=y, predictions=pred, metric=recording_metric(calls), protected=protected, privileged="p", max_depth=1
    )
    tree.build_decision_tree()
    assert set(calls[0]) == {"data", "pred", "label", "protected", "privileged"}
    diff_tree = OvixMetricDecisionTreePandas(
        x=x, y=y, predictions=pred, protected=protected, use_metric_diff=True, privileged=["p"], unprivileged=["q"]
    )
    node = _node(len(x))
    expected = metric_diff(
        metric=accuracy, pred=pred, label=y["t"].to_numpy(), protected=protected, privileged=["p"], unprivileged=["q"]
    )["accuracy"]
    assert diff_tree.calculate_score(node) == pytest.approx(expected)


# ---------------------------------------------------------------------- over datasets


def validation_dataset(frame, target="label", categorical=("c",), continuous=("a", "b")):
    features = [name for name in frame.columns if name != target]
    half = len(frame) // 2
    return SimplePandasDataset(
        x_train=frame[features].iloc[:half].reset_index(drop=True),
        y_train=frame[target].iloc[:half].reset_index(drop=True),
        x_valid=frame[features].iloc[half:].reset_index(drop=True),
        y_valid=frame[target].iloc[half:].reset_index(drop=True),
        feature_names=features,
        categorical_features=list(categorical),
        continuous_features=list(continuous),
        target_name=target,
    )


class Rule:
    """A fitted classifier stand-in: predicts 1 where a > 0, wrong where c is v."""

    def predict(self, frame):
        frame = pd.DataFrame(frame, columns=["a", "b", "c"]) if not isinstance(frame, pd.DataFrame) else frame
        return ((frame["a"] > 0) ^ (frame["c"] == "v")).astype(int).to_numpy()


@pytest.fixture
def dataset():
    rng = np.random.default_rng(5)
    n = 600
    frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.integers(0, 4, n).astype(float), "c": rng.choice(["u", "v"], n)})
    frame["label"] = (frame["a"] > 0).astype(int)
    return validation_dataset(frame)


def test_dataset_tree_scores_from_the_prediction_cache_and_finds_the_wrong_segment(dataset):
    tree = OvixMetricDecisionTreeDataset(x=dataset, model=Rule(), maximize=False, threshold=0.5)
    assert dataset.get_predictions_cache() is not None
    valid_x, _, valid_y, _ = dataset.get_metric_calculation_params()
    assert tree.calculate_score(type("N", (), {"x_mask": ""})()) == pytest.approx(np.mean(Rule().predict(valid_x) == valid_y))
    tree.build_decision_tree()
    segments = tree.get_segments()
    assert list(segments)[0].replace(" ", "") in {'`c`=="v"', '`c`!="u"'}
    assert tree.get_title() == "accuracy metric RCA Decision Tree"


def test_dataset_tree_refusals_and_fresh_prediction_columns(dataset):
    with pytest.raises(ValueError, match="^No model or model predictions provided in the config.$"):
        OvixMetricDecisionTreeDataset(x=dataset, model=None)
    first = OvixMetricDecisionTreeDataset(x=dataset, model=Rule()).pred_label
    second = OvixMetricDecisionTreeDataset(x=dataset, model=Rule()).pred_label
    assert first != second and first.startswith("prediction_") and len(first) == len("prediction_") + 36
    empty = SimplePandasDataset(
        x_train=pd.DataFrame({"a": [1.0, 2.0, 3.0]}), y_train=pd.Series([0, 1, 0]), feature_names=["a"], continuous_features=["a"], target_name="label"
    )
    with pytest.raises(ValueError, match="^The dataset has no validation data.$"):
        OvixMetricDecisionTreeDataset(x=empty, model=Rule())


def test_dataset_split_record_sides_and_small_sides(dataset):
    tree = OvixMetricDecisionTreeDataset(x=dataset, model=Rule(), min_samples=2)
    tree.build_decision_tree()
    root = tree.nodes[0]
    sizes, second, sides, score = tree.score_split(root, split_value="v", split_feature="c", split_symbol="==")
    assert second is None and sum(sizes) == root.number_of_samples
    assert sides[0] == pytest.approx(0.0) and sides[1] == pytest.approx(1.0) and score == pytest.approx(1.0)
    top = float(dataset.get_metric_calculation_params()[0]["a"].max())
    assert tree.score_split(root, split_value=top, split_feature="a", split_symbol="<=") == (
        (root.number_of_samples, 0), None, (None, None), None
    )


# ---------------------------------------------------------------------- census


def test_census_accuracy_tree_finds_the_flipped_segment_first():
    from sklearn.linear_model import LogisticRegression

    frame = load_sample("adult").head(8000)
    numeric = ["age", "education-num", "hours-per-week", "capital-gain"]
    x = frame[numeric + ["sex", "race"]].reset_index(drop=True)
    target = (frame["income-per-year"] == ">50K").astype(int).to_numpy()
    train, valid = slice(0, 4000), slice(4000, 8000)
    model = LogisticRegression(max_iter=1000).fit(x[numeric].iloc[train], target[train])
    x_valid = x.iloc[valid].reset_index(drop=True)
    y_valid = target[valid].copy()
    # Flip the labels of one segment: the model is then wrong on almost all of it.
    flipped = (x_valid["sex"] == "Female") & (x_valid["age"] <= 30)
    y_valid[flipped] = 1 - y_valid[flipped]
    pred = model.predict(x_valid[numeric])
    tree = OvixMetricDecisionTreePandas(
        x=x_valid, y=pd.DataFrame({"income": y_valid}), predictions=pred, maximize=False, threshold=0.5,
        categorical=["sex", "race"], continuous=numeric, min_samples=50,
    )
    tree.build_decision_tree()
    whole = float(np.mean(pred == y_valid))
    segments = tree.get_segments()
    worst = min(segments.values(), key=lambda summary: summary.score)
    assert worst.score < whole
    # The root's first split cuts along the flipped segment, and the worst segment lies inside it.
    assert {"sex", "age"} & {tree.nodes[k].segment_name.split("`")[1] for k in tree.nodes[0].child_indices}
    rows = np.asarray(worst.business_rule_or_mask, dtype=bool)
    assert flipped.to_numpy()[rows].mean() > 0.9
