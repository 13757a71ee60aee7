"""Test contexts and the traversal helpers: identity, text, binding and stepping up the lineage."""

from __future__ import annotations

import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from rca_helpers import frame, link

from ovix_vantrel.engine.entities.rca_config import (
    LineageTransitionOption,
    OvixDataset,
    OvixModel,
    OvixTestContext,
    RCAConfig,
)
from ovix_vantrel.engine.entities.scanner import DataframeState, ModelState
from ovix_vantrel.engine.entities.test_config import EntityTest
from ovix_vantrel.engine.implementations.rca.rca_runner_helpers import (
    get_candidate_transitions,
    get_valid_parent_contexts,
    get_valid_parent_datastates,
    is_valid_transition,
    update_config_with_context,
    update_parameter_and_metadata,
)
from ovix_vantrel.engine.implementations.rca.record_identity import carries_records, follow_records, holds_the_labels


def dataset(state, **kwargs):
    return OvixDataset.from_scanned_state(state, **kwargs)


def test_context_identity_and_text():
    base, labels = frame("df"), frame("y", y=[0, 1, 1])
    one = OvixTestContext(dataset=dataset(base), dataset_labels=dataset(labels), base_features=["a"])
    two = OvixTestContext(dataset=dataset(base), dataset_labels=dataset(labels))
    assert one == two and hash(one) == hash(two) and one != "text" and one != None  # noqa: E711
    moved = OvixTestContext(dataset=dataset(base), dataset_labels=dataset(labels), entrypoint="B")
    assert moved != one and hash(moved) == hash(one)
    narrowed = dataset(base, column_filter=[])
    assert narrowed != dataset(base) and hash(narrowed) == hash(dataset(base))
    text = str(two)
    assert text == ("Base Dataset = df, Base Label Dataset = yComparison Dataset = None, Comparison Label Dataset = "
                    "NoneModel = None")


@pytest.mark.parametrize("column_filter, columns", [(None, ["a", "b", "c"]), (["b", "a", "x"], ["a", "b"]), ([], [])])
def test_dataset_columns_follow_the_filter(column_filter, columns):
    built = dataset(frame("df", a=[1], b=[2], c=[3]), column_filter=column_filter)
    assert built.columns == columns and built.base is False and built.name == "df"


def test_from_test_binds_the_scanned_states_and_base_features(store):
    base, other = frame("x", f1=[1.0], f2=[2.0]), frame("z", f2=[2.0])
    scan = store(base, other)
    test = EntityTest.model_validate({
        "name": "scan_drift_metrics", "alias": "feature_drift", "category": "distribution_differences",
        "parameters": {"dataset": base.object_id, "comparison_dataset": other.object_id, "features": ["f1"]},
        "number_of_datasets_required": 2, "number_of_models_required": 0, "description": "", "feature_type": [],
        "version": "2.0.0", "active": True, "requires_dataset_features": True})
    context = OvixTestContext.from_test(test_config=test, scan_results=scan)
    assert context.base_features == ["f1"]
    assert context.dataset.columns == ["f1"] and context.comparison_dataset.columns == ["f1"]
    # A test that names its features is explained on them even when it does not need them named.
    test.requires_dataset_features = False
    named = OvixTestContext.from_test(test_config=test, scan_results=scan)
    assert named.base_features == ["f1"] and named.dataset.columns == ["f1"]
    test.parameters["features"] = []
    plain = OvixTestContext.from_test(test_config=test, scan_results=scan)
    assert plain.base_features == [] and plain.dataset.columns == ["f1", "f2"]


def lineage():
    root = frame("root", a=[1.0], b=[1.0])
    middle = frame("middle", b=[1.0], c=[1.0])
    other = frame("other", c=[1.0], d=[1.0])
    child = frame("child", a=[1.0], b=[1.0], c=[1.0])
    link(root, middle)
    link(middle, child)
    link(other, child)
    return root, middle, other, child


@pytest.mark.parametrize("feature_filter, required, accepted", [
    (None, {"x"}, {"middle": ["b", "c"], "other": ["c", "d"]}),
    ({"a", "b"}, None, {"middle": ["b"]}),
    ({"a"}, {"c"}, {"middle": [], "other": []}),
    (set(), None, {}),
    (set(), set(), {}),
])
def test_parent_datasets(feature_filter, required, accepted):
    *_, child = lineage()
    parents = get_valid_parent_datastates(dataset(child), feature_filter, required)
    assert {parent.name: parent.columns for parent in parents} == accepted


def _through_text(text_above: bool = True):
    """Income made text with thousands separators, written out and read back, then numbers again; `visits`
    numbers all along. Without `text_above` the column was text from the start."""
    numbers = frame("numbers", 1, income=[1000.5, 2000.25], visits=[1.0, 2.0])
    formatted = frame("formatted", 2, income=["1,000.50", "2,000.25"], visits=[1.0, 2.0])
    read = frame("read", 3, income=["1,000.50", "2,000.25"], visits=[1.0, 2.0])
    parsed = frame("parsed", 4, income=[1000.5, 2000.25], visits=[1.0, 2.0])
    if text_above:
        link(numbers, formatted)
    link(formatted, read)
    link(read, parsed)
    return parsed


@pytest.mark.parametrize("features, text_above, parents", [
    # The numbers the text was made from are where a walk of them goes on.
    ({"income"}, True, ["numbers"]),
    ({"income", "visits"}, True, ["numbers"]),
    # A column that was never text steps to the state just above.
    ({"visits"}, True, ["read"]),
    # Nothing above holds numbers: the text is as far as the walk can go.
    ({"income"}, False, ["read"]),
    (None, True, ["read"]),
], ids=["text-column", "with-a-numbers-column", "numbers-column", "text-from-the-start", "no-filter"])
def test_a_walk_of_numbers_steps_over_the_text_they_were_parsed_from(features, text_above, parents):
    found = get_valid_parent_datastates(dataset(_through_text(text_above)), features)
    assert [parent.name for parent in found] == parents


def test_binding_replaces_the_metadata_of_the_old_state(store):
    root, middle, other, child = lineage()
    test = EntityTest.model_validate({
        "name": "z_score", "category": "univariate", "parameters": {"dataset": child.object_id, "threshold": 3.0},
        "number_of_datasets_required": 1, "number_of_models_required": 0, "description": "", "feature_type": [],
        "version": "2.0.0", "active": True})
    test.update_parameters(child, "dataset")
    context = OvixTestContext(dataset=dataset(middle, column_filter=["b"]), base_features=["b"])
    bound = update_config_with_context(test, context)
    assert bound.parameters == {"dataset": middle.object_id, "threshold": 3.0}
    entry = bound.metadata["parameters"]["dataset"]
    assert entry["names"] == ["middle"] and entry["line_no"] == middle.line_no and entry["features"] == ["b"]
    assert test.metadata["parameters"]["dataset"]["names"] == ["child"] and test.parameters["dataset"] == child.object_id
    bare = test.model_copy(deep=True)
    bare.metadata = {}
    update_parameter_and_metadata(bare, "dataset_label", "features", 7, ["y"])
    assert bare.metadata == {"parameters": {"dataset_label": {"features": ["y"]}}}


def test_parent_contexts_and_candidate_transitions():
    root, middle, other, child = lineage()
    context = OvixTestContext(dataset=dataset(child), entrypoint="A")
    parents = get_valid_parent_contexts(rcacontext=context, feature_filter={"c"})
    assert sorted(parent.dataset.name for parent in parents) == ["middle", "other"]
    assert all(parent.child_context is context and parent.entrypoint == "A" and parent.parent_contexts == set()
               for parent in parents)
    assert get_valid_parent_contexts(rcacontext=context,
                                     data_lineage_transition_options=LineageTransitionOption.COMPARISON) == []
    with pytest.raises(NotImplementedError, match="Unknown data lineage transition specified."):
        get_valid_parent_contexts(rcacontext=context, data_lineage_transition_options="SIDEWAYS")

    plan = RCAConfig.model_validate({"tests": {"nodes": {"A": ["t"], "B": ["t"], "C": ["t"]}, "config": {}}, "rca": {
        "graph": [["A", "B", True], ["A", "C", {"condition": "success", "switch_to_parent_context": True}],
                  ["A", "A", {"switch_to_parent_context": True, "feature_filter": True}]],
        "default_entrypoint": "A"}})
    graph = plan.rca_networkx_graph
    failing = get_candidate_transitions(graph, "A", context, {"b"}, [False, True])
    assert [(node, ctx.dataset.name) for node, ctx in failing] == [("B", "child"), ("A", "middle")]
    assert failing[0][1] is context
    passing = get_candidate_transitions(graph, "A", context, set(), [])
    assert sorted((node, ctx.dataset.name) for node, ctx in passing) == [("C", "middle"), ("C", "other")]
    assert get_candidate_transitions(graph, "missing", context, set(), []) == []
    assert [is_valid_transition(agraph=graph, anedge=("A", "B"), current_node_has_issues=flag)
            for flag in (True, False)] == [True, False]


def state(name, value, parent=None):
    made = DataframeState(line_no=1, value=value, names={name}, func_stack=("main",), state_name=name)
    if parent is not None:
        link(parent, made)
    return made


def model_side(parent_value, labels_parent_value=None):
    """A model's data x (rows 2 and 3) with its labels y, x cut from a parent frame."""
    parent = state("parent", parent_value)
    x = state("x", pd.DataFrame({"a": [0.5, 0.7], "b": [1.0, 2.0]}, index=[2, 3]), parent)
    labels_parent = None if labels_parent_value is None else state("target", labels_parent_value)
    y = state("y", pd.Series([0, 1], index=[2, 3], name="label"), labels_parent)
    return OvixTestContext(dataset=dataset(x), dataset_labels=dataset(y), entrypoint="A")


WHOLE = [0, 1, 2, 3]
FEATURES = {"a": [0.1, 0.3, 0.5, 0.7], "b": [3.0, 4.0, 1.0, 2.0]}


@pytest.mark.parametrize("parent, labels_parent, required, expected", [
    # The frame the data was cut from still holds the target: its own column is its labels.
    (pd.DataFrame({**FEATURES, "label": [1, 1, 0, 1]}), None, True, ("parent", ["a", "b"], "parent")),
    (pd.DataFrame({**FEATURES, "c": ["p", "q", "r", "s"], "label": [1, 1, 0, 1]}), None, True,
     ("parent", ["a", "b"], "parent")),
    # A target column of another type (text before it was encoded) is not these labels; the rows are.
    (pd.DataFrame({"a": [0.5, 0.7], "b": [1.0, 2.0], "label": ["no", "yes"]}, index=[2, 3]), None, True,
     ("parent", ["a", "b"], "y")),
    # Same rows without the target: the labels go with them.
    (pd.DataFrame({"a": [0.5, 0.7], "b": [1.0, 2.0], "c": [9, 9]}, index=[2, 3]), None, False,
     ("parent", ["a", "b", "c"], "y")),
    # Other rows: the target the labels were split from fits them.
    (pd.DataFrame(FEATURES), pd.Series([1, 1, 0, 1], name="label"), True, ("parent", ["a", "b"], "target")),
    # Other rows and no labels of those rows: a test of the labels cannot go there, one of features can.
    (pd.DataFrame(FEATURES), None, True, None),
    (pd.DataFrame(FEATURES), None, False, ("parent", ["a", "b"], None)),
    (pd.DataFrame({"a": [0.1, 0.3], "b": [3.0, 4.0]}), None, True, None),
    # A frame without one of the model's features gives the labels nothing to compare on.
    (pd.DataFrame({"a": FEATURES["a"], "label": [1, 1, 0, 1]}), None, True, None),
    (pd.DataFrame({"a": FEATURES["a"], "label": [1, 1, 0, 1]}), None, False, ("parent", ["a"], "parent")),
    # The parent that is the target column alone holds no features to test.
    (pd.Series([1, 1, 0, 1], name="label"), None, False, None),
])
def test_a_walk_up_a_models_data_takes_the_labels_of_each_frame(parent, labels_parent, required, expected):
    context = model_side(parent, labels_parent)
    parents = get_valid_parent_contexts(rcacontext=context, labels_required=required)
    found = [(step.dataset.name, step.dataset.columns, step.dataset_labels and step.dataset_labels.name)
             for step in parents]
    assert found == ([] if expected is None else [expected])
    # Labels taken from a frame are its target column alone.
    assert all(step.dataset_labels.columns == ["label"] for step in parents if step.dataset_labels is not None)


def test_a_walk_that_finds_no_labels_says_why(caplog):
    context = model_side(pd.DataFrame(FEATURES))
    with caplog.at_level(logging.INFO, logger="ovix_vantrel.engine.implementations.rca.rca_runner_helpers"):
        assert get_valid_parent_contexts(rcacontext=context, labels_required=True) == []
    assert 'Not walking up to "parent": no labels fit its rows' in caplog.text


NORMAL = [float(value) for value in range(90, 110)] * 2  # 40 values without outliers
PLANTED = [5000.0] + NORMAL[1:]
NATURAL = NORMAL[:-1] + [900.0]  # an outlier of its own, on another row
MISSING = NORMAL[:2] + [None] + NORMAL[3:]


@pytest.mark.parametrize("scan, child, parent, carried", [
    # The parent flags the child's outlier on the same row with the same value, and one of its own.
    ("z_score", PLANTED, PLANTED[:-1] + [5000.0], True),
    # The parent's outlier is another row's: the child's was made after it.
    ("z_score", PLANTED, NATURAL, False),
    ("scan_outliers", PLANTED, NATURAL, False),
    # The same value on another row is another record.
    ("z_score", PLANTED, NORMAL[1:] + [5000.0], False),
    ("scan_missing_data", MISSING, MISSING, True),
    ("scan_missing_data", MISSING, NORMAL[:3] + [None] + NORMAL[4:], False),
    # Findings that are shares of a column: the column as the child holds it.
    ("scan_data_issues", NATURAL, NATURAL, True),
    ("scan_data_issues", NATURAL, NORMAL, False),
    # Tests of whole columns walk on as before.
    ("scan_drift_metrics", PLANTED, NATURAL, True),
], ids=["same-and-more", "other-rows", "outliers-other-rows", "other-row-same-value", "missing-same",
        "missing-other-row", "shares-same", "shares-changed", "column-test"])
def test_a_step_up_carries_a_record_issue_only_with_the_same_records_and_values(scan, child, parent, carried):
    assert carries_records(frame("child", spend=child), frame("parent", spend=parent), "spend", scan,
                           {"threshold": 3.0}) is carried


@pytest.mark.parametrize("statement, followed", [
    ('totals = orders.groupby("customer_id")["amount"].agg(total="sum")', [["amount"]]),
    ('totals = orders.groupby("customer_id").agg(total=("amount", "sum"), n=("store", "count"))', [["amount"]]),
    # Which of the parent's columns a bare function sums cannot be told: the walk stops.
    ('totals = orders.groupby("customer_id").agg(total="sum")', []),
], ids=["selected-column", "named-pair", "unselected"])
def test_an_aggregated_column_is_followed_to_the_column_it_is_computed_from(statement, followed):
    import astroid

    orders = frame("orders", customer_id=[1, 1, 2], amount=[1.0, 2.0, 3.0], store=["a", "b", "a"])
    totals = DataframeState(line_no=2, value=pd.DataFrame({"total": [3.0, 3.0]}), names={"totals"},
                            func_stack=("main",), state_name="totals", node=astroid.extract_node(statement))
    link(orders, totals)
    parents = get_valid_parent_datastates(dataset(totals), feature_filter={"total"})
    assert [parent.columns for parent in parents] == followed


@pytest.mark.parametrize("statement, carried", [
    # Rows of customers: which of the orders' records each total holds is not told by its label.
    ('spent = orders.groupby("customer_id")["amount"].sum()', True),
    # A value per order, which the statement made.
    ('spent = orders.groupby("customer_id")["amount"].transform("sum")', False),
], ids=["grouped", "transformed"])
def test_records_of_groups_are_carried_where_the_parent_shows_the_issue(statement, carried):
    import astroid

    orders = frame("orders", amount=NATURAL)
    spent = DataframeState(line_no=2, value=pd.DataFrame({"amount": PLANTED}), names={"spent"},
                           func_stack=("main",), state_name="spent", node=astroid.extract_node(statement))
    assert carries_records(spent, orders, "amount", "z_score", {}) is carried


def _state(value, statement=None):
    import astroid

    return DataframeState(line_no=2, value=value, names={"data"}, func_stack=("main",), state_name="data",
                          node=None if statement is None else astroid.extract_node(statement))


SPREAD = pd.DataFrame({"id": [f"r{n}" for n in range(40)],
                       "spend": [float(value) for value in range(60, 140, 2)]})  # 130 is no outlier here
SENTINELS = SPREAD.assign(spend=[-999.0 if n in (7, 29) else value for n, value in enumerate(SPREAD["spend"])])
GAPS = SPREAD.assign(spend=[None if n in (7, 29) else value for n, value in enumerate(SPREAD["spend"])])
DUPLICATED = pd.concat([SPREAD, SPREAD.iloc[:4]], ignore_index=True)
MOSTLY_GAPS = SPREAD.assign(spend=[value if n % 8 == 0 else None for n, value in enumerate(SPREAD["spend"])])


_TIERS = pd.DataFrame({"id": SPREAD["id"].iloc[::-1].to_numpy(), "tier": np.arange(40) % 4})


def _scaled(frame):
    return frame.assign(spend=(frame["spend"] - frame["spend"].mean()) / frame["spend"].std())


@pytest.mark.parametrize("scan, parent, make_child, statement, carried", [
    # A part in which a value the parent holds stands out: the parent holds that record as it is.
    ("z_score", SPREAD, lambda frame: pd.concat([frame.loc[[35]], frame.loc[[19] * 25]]), None, True),
    # New row labels (`set_index`): the records are followed by their position.
    ("z_score", SENTINELS, lambda frame: frame.set_index("id"), None, True),
    ("z_score", SENTINELS, lambda frame: frame.sample(frac=1.0, random_state=1).reset_index(drop=True),
     'data = frame.sample(frac=1.0, random_state=1).reset_index(drop=True)', True),
    # Rescaled with the others, the sentinels still stand out: a scaler passes them on.
    ("z_score", SENTINELS, _scaled, None, True),
    # Gaps filled with a sentinel were written by the fill, rescaled or not.
    ("z_score", GAPS, lambda frame: frame.fillna({"spend": -999.0}), None, False),
    ("z_score", GAPS, lambda frame: _scaled(frame.fillna({"spend": -999.0})), None, False),
    ("scan_missing_data", GAPS, lambda frame: frame.set_index("id"), None, True),
    ("scan_missing_data", SPREAD, lambda frame: frame.set_index("id").assign(spend=GAPS["spend"].to_numpy()), None,
     False),
    # Rows repeated by a concatenation were made by it; a filter keeps the parent's repeats.
    ("scan_duplicate_rows", SPREAD, lambda frame: pd.concat([frame, frame.iloc[:4]]), None, False),
    ("scan_duplicate_rows", DUPLICATED, lambda frame: frame[frame["spend"] < 120], None, True),
    ("scan_duplicate_rows", DUPLICATED, lambda frame: frame.assign(checked=0), None, True),
    ("scan_duplicate_rows", DUPLICATED, lambda frame: frame.sort_values("spend").reset_index(drop=True),
     'data = frame.sort_values("spend").reset_index(drop=True)', True),
    # Rows multiplied where their identity is lost (a merge numbers its rows anew).
    ("scan_duplicate_rows", DUPLICATED, lambda frame: pd.concat([frame, frame.iloc[:3]], ignore_index=True), None,
     False),
    # Copies that share their labels, put in another order, or rescaled with all the other rows.
    ("scan_duplicate_rows", DUPLICATED.set_index("id"), lambda frame: frame.iloc[::-1], None, True),
    ("scan_duplicate_rows", DUPLICATED, _scaled, None, True),
    # A table of corrections: rescaled values of rows picked out stand out by what was written.
    ("z_score", SPREAD, lambda frame: pd.concat([frame.loc[[35]], frame.loc[[19] * 25]]).assign(
        spend=lambda d: d["spend"] * 1000), None, False),
    # A column left mostly empty, its rows shuffled and renumbered: its gaps tell no row from another.
    ("scan_missing_data", MOSTLY_GAPS, lambda frame: frame.sample(frac=1.0, random_state=1).reset_index(drop=True),
     'data = frame.sample(frac=1.0, random_state=1).reset_index(drop=True)', True),
    # Rows whose labels the parent repeats, put in another order: each is followed by its label.
    ("z_score", pd.concat([SENTINELS, SENTINELS.iloc[5:9]]), lambda frame: frame.iloc[::-1], None, True),
    ("z_score", pd.concat([SPREAD, SPREAD.iloc[5:9]]), lambda frame: frame.iloc[::-1].assign(
        spend=lambda d: d["spend"].where(d["id"] != "r7", -999.0)), None, False),
    # A table of keys in another order merged with the rows: they come in the keys' order, numbered anew.
    # Scaled values written out as text with two decimals and read back: the parent's records, rounded.
    ("z_score", _scaled(SENTINELS), lambda frame: frame.assign(spend=frame["spend"].round(2)), None, True),
    ("z_score", _scaled(SPREAD), lambda frame: frame.assign(
        spend=frame["spend"].round(2).where(frame["id"] != "r7", -9.0)), None, False),
    ("z_score", SENTINELS, lambda frame: _TIERS.merge(frame, on="id", how="inner"),
     'data = tiers.merge(frame, on="id", how="inner")', True),
    ("z_score", SPREAD, lambda frame: _TIERS.merge(frame.assign(spend=SENTINELS["spend"]), on="id", how="inner"),
     'data = tiers.merge(frame.assign(spend=SENTINELS["spend"]), on="id", how="inner")', False),
], ids=["part-stands-out", "set-index", "sorted-and-renumbered", "rescaled", "filled", "filled-and-rescaled",
        "missing-set-index", "missing-written", "concatenated-repeats", "filtered-repeats", "column-added-to-repeats",
        "sorted-repeats", "renumbered-repeats", "reversed-repeats", "rescaled-repeats", "rescaled-part",
        "mostly-missing-shuffled", "reversed-repeated-labels", "written-after-repeated-labels", "read-back-rounded",
        "written-after-rounding", "merged-in-key-order", "written-in-the-merge"])
def test_a_flagged_record_is_followed_by_its_identity_to_where_its_value_was_written(
        scan, parent, make_child, statement, carried):
    child = make_child(parent)
    feature = "spend"
    assert carries_records(_state(child, statement), _state(parent), feature, scan, {"threshold": 3.0}) is carried


def _parts(whole, make_parts):
    """A concatenation of the parts `make_parts` cuts from `whole`, and the parts, each a state of its own."""
    parts = [_state(part) for part in make_parts(whole)]
    joined = _state(pd.concat([part.value for part in parts]).sort_index())
    for part in parts:
        link(part, joined)
    return joined, parts


@pytest.mark.parametrize("scan, whole, first_part, carried", [
    # Each sentinel is followed into the part that holds it; a part that holds none passes on none.
    ("z_score", SENTINELS, [0, 2, 7, *range(10, 28)], [True, True]),
    ("z_score", SENTINELS, [0, 2, *range(10, 28)], [False, True]),
    # Copies a split sent apart are the parts' together, not the concatenation's.
    ("scan_duplicate_rows", DUPLICATED, [0, 2, 7, 40, 41, 42, 43, *range(10, 28)], [True, True]),
], ids=["sentinels-in-both", "sentinels-in-one", "repeats"])
def test_the_records_of_a_concatenation_are_followed_into_its_parts(scan, whole, first_part, carried):
    joined, parts = _parts(whole, lambda frame: [frame.loc[first_part], frame.drop(index=first_part)])
    assert [carries_records(joined, part, "spend", scan, {"threshold": 3.0}) for part in parts] == carried


@pytest.mark.parametrize("whole, first_part, carried", [
    (SENTINELS, [0, 2, 7, *range(10, 28)], [True, True]),
    # The sentinel's row lands on a number the other part's labels hold: it is followed by its values.
    (SENTINELS.assign(spend=SPREAD["spend"].where(SPREAD.index != 7, -999.0)), list(range(20, 40)), [False, True]),
], ids=["sentinels-in-both", "numbered-like-the-other-part"])
def test_the_records_of_a_concatenation_numbered_anew_are_followed_into_their_parts_by_their_values(
        whole, first_part, carried):
    parts = [_state(part) for part in (whole.loc[first_part], whole.drop(index=first_part))]
    joined = _state(pd.concat([part.value for part in parts], ignore_index=True))
    for part in parts:
        link(part, joined)
    assert [carries_records(joined, part, "spend", "z_score", {"threshold": 3.0}) for part in parts] == carried


def test_a_piece_an_edit_rescaled_whole_is_where_the_records_the_whole_flags_were_made():
    # A group's piece whose every value an edit multiplied: within the piece its outliers are its
    # own, but the records the whole table flags are the ones the edit made stand out there.
    piece = SPREAD.iloc[:10]
    edited = _state(piece.assign(spend=piece["spend"] * 1000))
    whole_flags = np.ones(len(piece), dtype=bool)
    assert follow_records(edited, _state(piece), "spend", "z_score", {"threshold": 3.0}, whole_flags) == (False, None)
    # Rescaled with all the other rows, outliers that stood out before still stand out.
    sentinels = _state(SENTINELS.assign(spend=SENTINELS["spend"] / 1000))
    flags = (SENTINELS["spend"] < 0).to_numpy()
    carried, records = follow_records(sentinels, _state(SENTINELS), "spend", "z_score", {"threshold": 3.0}, flags)
    assert carried and records.tolist() == flags.tolist()


_SENTINEL_ROWS = (SENTINELS["spend"] < 0).to_numpy()
_LOW_EDGE = (SENTINELS["id"] == "r0").to_numpy()


_SCALED = 'data[["spend"]] = MinMaxScaler().fit_transform(data[["spend"]])'


@pytest.mark.parametrize("statement, flags, carried", [
    # The sentinels and the part's own low edge, which the whole does not flag: the scaler wrote none.
    (_SCALED, _SENTINEL_ROWS | _LOW_EDGE, True),
    (_SCALED, _SENTINEL_ROWS, True),
    # Nothing the scaled column itself flags: what stood out in the part is not told apart here.
    (_SCALED, _LOW_EDGE, False),
    # An edit of a group's rows, every one of them: its own outliers are not those the whole flagged.
    ('data.loc[labels, "spend"] = (data.loc[labels, "spend"] + 999.0) / 1137.0', _SENTINEL_ROWS | _LOW_EDGE,
     False),
], ids=["sentinels-and-the-parts-edge", "sentinels", "the-parts-edge-alone", "a-groups-edit"])
def test_records_a_part_below_flags_are_followed_through_a_scaler_of_every_row(statement, flags, carried):
    spend = SENTINELS["spend"]
    child = _state(SENTINELS.assign(spend=(spend - spend.min()) / (spend.max() - spend.min())), statement)
    found, records = follow_records(child, _state(SENTINELS), "spend", "z_score", {"threshold": 3.0}, flags)
    assert found is carried
    assert records is None if not carried else records.tolist() == flags.tolist()


@pytest.mark.parametrize("statement", [
    'data = frame.groupby("region").sample(frac=1.0, random_state=1)',
    'for _, data in frame.groupby("region"):',
], ids=["group-sample", "loop-over-pieces"])
def test_the_rows_a_grouping_keeps_are_records_of_the_data_grouped(statement):
    import astroid

    grouped = SENTINELS.assign(region=["a", "b"] * 20)
    planted = grouped.assign(spend=[-999.0 if n == 3 else value for n, value in enumerate(SPREAD["spend"])])
    node = astroid.extract_node(statement + ("\n    pass" if statement.startswith("for") else ""))
    child = _state(planted[planted["region"] == "b"].sample(frac=1.0, random_state=1), None)
    child.node = node
    assert not carries_records(child, _state(grouped), "spend", "z_score", {"threshold": 3.0})


@pytest.mark.parametrize("group_keys", [False, True])
@pytest.mark.parametrize("planted, carried", [(False, True), (True, False)], ids=["untouched", "written"])
def test_the_rows_a_helper_hands_back_per_group_are_records_of_the_data_grouped(group_keys, planted, carried):
    import astroid

    grouped = SENTINELS.assign(region=["a", "b"] * 20)

    def fix(piece):
        return piece.assign(spend=piece["spend"].where(piece.index != 12, -999.0)) if planted else piece.copy()

    handed_back = grouped.groupby("region", group_keys=group_keys).apply(fix)
    child = _state(handed_back, f'data = frame.groupby("region", group_keys={group_keys}).apply(fix)')
    assert carries_records(child, _state(grouped), "spend", "z_score", {"threshold": 3.0}) is carried


def test_an_array_that_numbers_its_columns_is_followed_to_the_frame_it_was_made_of():
    from ovix_vantrel.engine.entities.scanner import DataStateFactory
    from ovix_vantrel.engine.utils.lineage_utils import source_feature

    plots = frame("plots", rain=[1.0, 2.0], sun=[3.0, 4.0])
    scaled = DataStateFactory.create_datastate(names={"scaled"}, state_name="scaled", line_no=2, func_stack=("main",),
                                               value=plots.value.to_numpy())
    link(plots, scaled)
    assert [source_feature(scaled, plots, feature) for feature in scaled.features] == ["rain", "sun"]
    assert [parent.columns for parent in get_valid_parent_datastates(dataset(scaled), feature_filter={"col2"})] \
        == [["sun"]]


@pytest.mark.parametrize("option", [LineageTransitionOption.BASE, LineageTransitionOption.COMPARISON])
def test_no_step_up_compares_a_state_with_itself(option):
    # `recent` was joined from `frame`, which it is compared with, and `extra`: a step up from it
    # reaches the other side, which is no comparison, and `extra`, which is one.
    frame_state, extra, recent = frame("frame", line=3), frame("extra", line=2), frame("recent", line=4)
    link(frame_state, recent)
    link(extra, recent)
    sides = (dataset(recent), dataset(frame_state))
    if option is LineageTransitionOption.COMPARISON:
        sides = sides[::-1]
    context = OvixTestContext(dataset=sides[0], comparison_dataset=sides[1], entrypoint="A")
    stepped = get_valid_parent_contexts(rcacontext=context, data_lineage_transition_options=option)
    moved = "dataset" if option is LineageTransitionOption.BASE else "comparison_dataset"
    assert [getattr(step, moved).state for step in stepped] == [extra]


def test_labels_edited_after_the_split_walk_up_their_own_lineage():
    split = state("y_train", pd.Series([0, 1, 0], index=[4, 7, 9], name="label"))
    copied = state("y_train", pd.Series([0, 1, 0], index=[4, 7, 9], name="label"), split)
    edited = state("y_train", pd.Series([1, 1, 0], index=[4, 7, 9], name="label"), copied)
    features = state("x_train", pd.DataFrame({"a": [0.1, 0.2, 0.3]}, index=[4, 7, 9]))
    context = OvixTestContext(dataset=dataset(features), dataset_labels=dataset(edited), entrypoint="A")
    stepped = get_valid_parent_contexts(rcacontext=context,
                                        data_lineage_transition_options=LineageTransitionOption.BASE_LABEL)
    assert [(step.dataset.state, step.dataset_labels.state) for step in stepped] == [(features, copied)]


FLIPPED = pd.Series([1, 1, 0], index=[4, 7, 9], name="label")
TARGET = pd.DataFrame({"a": [0.5, 0.1, 0.4, 0.2, 0.3], "label": [1, 0, 0, 1, 0]}, index=[2, 4, 5, 7, 9])


@pytest.mark.parametrize(("tested", "earlier", "held"), [
    # `y_train = y_train.copy()`: the same labels of the same rows.
    (TARGET["label"].loc[[4, 7, 9]], TARGET["label"].loc[[4, 7, 9]], True),
    # `y_train[x_train["a"] < 0.25] = 1`: the flipped label was written over the copy's.
    (FLIPPED, TARGET["label"].loc[[4, 7, 9]], False),
    # The split's labels are the target column of the frame they were cut from, row for row...
    (TARGET["label"].loc[[4, 7, 9]], TARGET, True),
    # ... which the flipped ones are not.
    (FLIPPED, TARGET, False),
    # Rows the frame repeated hold their labels in every copy; one copy's label flipped is written.
    (pd.Series([0, 0, 0], index=[4, 9, 9], name="label"), pd.concat([TARGET, TARGET.loc[[4, 9]]]), True),
    (pd.Series([0, 0, 1], index=[4, 9, 9], name="label"), pd.concat([TARGET, TARGET.loc[[4, 9]]]), False),
    # Pieces numbered alike are no copies: a label is not looked up among the other piece's rows.
    (pd.Series([0, 1], index=[0, 1], name="label"), pd.DataFrame({"a": [0.1, 0.2, 0.3, 0.4], "label": [1, 0, 0, 1]},
                                                                   index=[0, 1, 0, 1]), True),
])
def test_a_step_up_passes_labels_only_to_labels_that_hold_them(tested, earlier, held):
    earlier_state = state("frame" if isinstance(earlier, pd.DataFrame) else "y_train", earlier)
    earlier_labels = dataset(earlier_state, column_filter=["label"])
    assert holds_the_labels(dataset(state("y_train", tested, earlier_state)), earlier_labels) is held


@pytest.mark.parametrize("with_model, stepped", [
    # Data alone: the flagged column is followed into the frame it was held apart in and merged back from.
    (False, ["kept", "moved"]),
    # A model is given every feature it was fitted on: only a frame holding them all is a step up.
    (True, ["kept"]),
], ids=["data", "a model's data"])
def test_a_flagged_column_merged_back_is_followed_into_the_frame_it_came_from(with_model, stepped):
    kept = frame("kept", line=3, row_id=[1, 2], age=[30.0, 40.0], income=[1.0, 2.0])
    moved = frame("moved", line=4, row_id=[1, 2], age=[30.0, -999.0])
    merged = frame("merged", line=5, row_id=[1, 2], income=[1.0, 2.0], age=[30.0, -999.0])
    link(kept, merged)
    link(moved, merged)
    model = OvixModel.from_scanned_state(ModelState(line_no=9, value=LogisticRegression(), names={"clf"},
                                                    func_stack=("main",))) if with_model else None
    context = OvixTestContext(dataset=dataset(merged, column_filter=["income", "age"]),
                              base_features=["income", "age"], model=model, entrypoint="A")
    parents = get_valid_parent_contexts(rcacontext=context, feature_filter={"age"})
    assert sorted(parent.dataset.name for parent in parents) == stepped
