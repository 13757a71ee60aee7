"""Which side of two transforms' outputs was fitted on other data, and how many transforms data went through."""

from __future__ import annotations

import astroid
import pytest

from ovix_vantrel.engine.implementations.rca.fitted_transforms import refitted_side, transform_call, transforms_above
from tests.engine.rca.rca_helpers import frame, link

SCRIPT = """\
import pandas as pd
from sklearn.preprocessing import MinMaxScaler, OrdinalEncoder, StandardScaler
scaler = StandardScaler().fit(train[cols])
whole = StandardScaler().fit(table[cols])
x_train = scaler.transform(train[cols])
x_test = scaler.transform(test[cols])
x_test_refit = StandardScaler().fit_transform(test[cols])
x_test_chain = MinMaxScaler().fit(test[cols]).transform(test[cols])
x_train_refit = StandardScaler().fit_transform(train[cols])
x_train_named = scaler.fit_transform(train[cols])
x_test_whole = pd.DataFrame(whole.transform(test[cols]), columns=cols, index=test.index)
x_test_wrapped = pd.DataFrame(StandardScaler().fit_transform(test[cols]), columns=cols, index=test.index)
centred = train.groupby("region")["age"].transform(lambda values: values - values.mean())
logged = train.transform(np.log)
x_train_again = StandardScaler().fit(train[cols]).transform(train[cols])
"""
MODULE = astroid.parse(SCRIPT)
LINES = {statement.targets[0].name: statement.lineno for statement in MODULE.body
         if isinstance(statement, astroid.nodes.Assign)}


def state(name: str):
    made = frame(name, LINES[name])
    made.node = next(statement for statement in MODULE.body if statement.lineno == LINES[name])
    return made


@pytest.mark.parametrize("base, comparison, refitted", [
    # one scaler fitted on the training part, applied to both: nothing refitted
    ("x_train", "x_test", None),
    ("x_train_named", "x_test", None),
    # another scaler fitted on the same training rows
    ("x_train_again", "x_test", None),
    # the test part fitted on its own rows, however written or wrapped
    ("x_train", "x_test_refit", "comparison_dataset"),
    ("x_train", "x_test_chain", "comparison_dataset"),
    ("x_train_named", "x_test_wrapped", "comparison_dataset"),
    # the training part refitted beside a test part scaled by a scaler fitted on the whole table
    ("x_train_refit", "x_test_whole", "dataset"),
    # pandas' own transform is no fitted one
    ("centred", "x_test_refit", None),
])
def test_the_side_whose_transform_was_fitted_on_other_data(base, comparison, refitted):
    assert refitted_side(state(base), state(comparison)) == refitted


@pytest.mark.parametrize("name, fitted", [("x_test_wrapped", True), ("x_test_chain", True), ("centred", False),
                                          ("logged", False), ("scaler", False)])
def test_a_fitted_transform_is_told_from_pandas_transforms(name, fitted):
    assert (transform_call(state(name)) is not None) is fitted


def test_transforms_above_count_the_ancestors_scalers():
    raw, scaled, part = state("whole"), state("x_test_whole"), frame("part", 30)
    link(raw, scaled)
    link(scaled, part)
    assert [transforms_above(item) for item in (raw, scaled, part)] == [0, 1, 1]
