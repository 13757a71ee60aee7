"""Scripts shaped by the libraries they call: callbacks from library loops, code compiled from
text, values no traced function returns, arrays of plot objects, models fed derived data."""

from __future__ import annotations

import textwrap

import pytest
from scan_helpers import named, only, scan, scope, snapshot

from ovix_vantrel.engine.entities.scanner import AbstractDataState, ModelState


def test_a_function_named_main_is_a_function_scope(scanner):
    result = scan(
        scanner,
        """\
        import pandas as pd
        def main():
            df = pd.DataFrame({"a": [1, 2]})
            out = df.head(1)
            return out
        res = main()
        """,
    )
    assert scope(only(result, "df")) == ("main", "main,#")
    assert scope(only(result, "res")) == ("main",)
    assert only(result, "out") is not only(result, "res")
    lineage = result.create_full_lineage_graph(graph_format="dot")
    assert "cluster_main," in lineage


def test_a_statsmodels_formula_model_runs_under_the_scanner(scanner):
    pytest.importorskip("statsmodels")
    result = scan(
        scanner,
        """\
        import numpy as np
        import pandas as pd
        import statsmodels.formula.api as smf
        data = pd.DataFrame({"x": np.arange(30.0), "y": np.arange(30.0) * 2 + 1})
        fitted = smf.ols("y ~ x", data).fit()
        slope = fitted.params["x"]
        """,
    )
    assert result.scan_errors is None
    assert only(result, "data").line_no == 4


def test_values_bound_without_a_traced_return_are_recorded_where_they_are_bound(scanner):
    pytest.importorskip("statsmodels")
    result = scan(
        scanner,
        """\
        import numpy as np
        import statsmodels.api as sm
        engel = sm.datasets.engel.load_pandas().data
        zeros = np.zeros(3)
        alias = zeros
        doubled = zeros * 2
        for row in np.eye(3):
            last = row
        """,
    )
    assert result.scan_errors is None
    engel, zeros = only(result, "engel"), only(result, "zeros")
    assert (engel.line_no, engel.parent) == (3, set())
    assert (zeros.line_no, zeros.names) == (4, {"zeros", "alias"})
    assert only(result, "doubled").line_no == 6
    # A name is recorded once: a loop gives it no state per iteration.
    assert len(named(result, "last")) == 1


def test_repeated_calls_from_one_library_call_make_no_state(scanner):
    result = scan(
        scanner,
        """\
        import numpy as np
        import pandas as pd
        df = pd.DataFrame({"g": np.arange(120) % 60, "v": np.arange(120, dtype=float)})
        def centre(part):
            out = part - part.mean()
            return out
        res = df.groupby("g")["v"].apply(centre)
        for i in range(2):
            again = centre(df["v"])
        """,
    )
    # What one call per group makes is one group's data: no state, not even the first call's.
    assert [state for state in named(result, "out") + named(result, "part") if len(state.func_stack) == 2] == []
    assert only(result, "res").parent == {only(result, "df")}
    # Calls from the script's own loop keep a state per call, as loop bodies do.
    assert len([state for state in named(result, "out") if len(state.func_stack) == 3]) == 2
    labels = result.create_full_lineage_graph(graph_format="json")
    assert "``" not in labels


_LOOP_CALLS = """\
import inspect
import sys
import numpy as np
import pandas as pd
df = pd.DataFrame({{"g": np.arange(40) % 8, "v": np.arange(40, dtype=float)}})
kept = []
def centre(part):
    out = part - part.mean()
    {keep}
    return out
res = df.groupby("g")["v"].apply(centre)
for i in range(3):
    again = centre(df["v"])
"""


@pytest.mark.parametrize(
    "keep",
    [
        "pass",
        "kept.append(sys._getframe())",
        "kept.append(inspect.currentframe())",
        # A caught exception holds the frame it was raised in through its traceback.
        "try:\n        raise ValueError(len(part))\n    except ValueError as error:\n        kept.append(error)",
    ],
    ids=["frames-freed", "getframe", "currentframe", "traceback"],
)
def test_each_call_from_the_scripts_loop_keeps_its_state_while_earlier_frames_live(scanner, keep):
    source = _LOOP_CALLS.format(keep=keep)
    result = scan(scanner, source)
    assert result.scan_errors is None
    # The library's per-group calls still make no state, whether or not their frames live on.
    assert [state for state in named(result, "out") if len(state.func_stack) == 2] == []
    looped = [state for state in named(result, "out") if len(state.func_stack) == 3]
    assert len(looped) == 3
    assert len({state.func_stack for state in looped}) == 3
    loop_line = source.splitlines().index("for i in range(3):") + 1
    assert {scope(state) for state in looped} == {("main", f"for i in range(3):,#{loop_line}", "centre,#")}


_GROUPED = """\
import numpy as np
import pandas as pd
df = pd.DataFrame({{"g": np.arange(40) % 8, "v": np.arange(40, dtype=float)}})
base = df["v"] * 2.0
def keep(x):
    return x
{body}
res = df.groupby("g")["v"].apply(centre)
"""


@pytest.mark.parametrize(
    "body",
    [
        "def centre(part):\n    out = part - part.mean()\n    return out",
        "def centre(part):\n    return part * 2.0",
        "def centre(part):\n    out = keep(part - 1.0)\n    return out",
        "def centre(part):\n    out = part + base.iloc[0]\n    more = out.abs()\n    return more",
    ],
    ids=["arithmetic", "anonymous-return", "through-a-helper", "two-statements"],
)
def test_what_a_per_group_callback_makes_is_no_state(scanner, body):
    result = scanner.scan_code(_GROUPED.format(body=body))
    assert result.scan_errors is None
    assert sorted(name for state in result.values for name in state.names) == ["base", "df", "res"]
    # The data read inside the callback keeps its own lineage, untouched by the calls.
    assert only(result, "base").children == set()


def test_an_array_of_plot_objects_is_no_data_state(scanner):
    pytest.importorskip("matplotlib")
    result = scan(
        scanner,
        """\
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import numpy as np
        fig, axs = plt.subplots(2, 2)
        mixed = np.array([1, "a", None, 2.5], dtype=object)
        plt.close(fig)
        """,
    )
    assert result.scan_errors is None
    assert named(result, "axs") == []
    assert isinstance(only(result, "mixed"), AbstractDataState)


def scan_a_fit(scanner, body: str):
    """The scan of a script that fits one logistic regression (`body`, after the imports of
    pandas and the model class), and the model's state."""
    pytest.importorskip("sklearn")
    result = scan(scanner, "import pandas as pd\nfrom sklearn.linear_model import LogisticRegression\n"
                  + textwrap.dedent(body))
    (model,) = [state for state in result.values if isinstance(state, ModelState)]
    return result, model


@pytest.mark.parametrize(("fit_input", "training_name"), [
    # The same values in another container: the named frame stands in for them.
    ("X_train.to_numpy()", "X_train"),
    # Values worked on are what the model learnt from: a state of their own, derived from the frame.
    ("scaler.fit_transform(X_train)", "scaler.fit_transform(X_train)"),
])
def test_a_model_fitted_on_derived_data_points_at_the_data_it_was_given(scanner, fit_input, training_name):
    result, model = scan_a_fit(
        scanner,
        f"""\
        from sklearn.preprocessing import StandardScaler
        X_train = pd.DataFrame({{"a": [0.0, 1, 2, 3, 4, 5], "b": [1.0, 0, 1, 0, 1, 0]}})
        y_train = pd.Series([0, 1, 0, 1, 0, 1])
        scaler = StandardScaler()
        model = LogisticRegression().fit({fit_input}, y_train)
        """,
    )
    assert model.training_dataset is only(result, training_name)
    assert only(result, "X_train") in model.training_dataset.parent | {model.training_dataset}
    assert model.training_labels is only(result, "y_train")
    assert all(state in result.values for state in model.validation_dataset)


def test_one_call_keeps_every_value_it_binds_on_one_line(scanner):
    result = scan(
        scanner,
        """\
        import pandas as pd
        def split(frame):
            head, tail = frame.iloc[:2], frame.iloc[2:]
            return head, tail
        df = pd.DataFrame({"a": [1, 2, 3, 4]})
        first, second = split(df)
        """,
    )
    head, tail = only(result, "head"), only(result, "tail")
    assert head is not tail and scope(head) == scope(tail) == ("main", "split,#")
    assert (len(head.value), len(tail.value)) == (2, 2)


@pytest.mark.parametrize("fit_input", ['young[["hours", "z"]]', 'df[["hours", "z"]]'])
def test_a_model_fitted_on_selected_columns_borrows_no_other_state(scanner, fit_input):
    result, model = scan_a_fit(
        scanner,
        f"""\
        df = pd.DataFrame({{"age": [30, 50, 20, 60, 35, 25], "hours": [1.0, 2, 3, 4, 5, 6],
                           "z": [0.5, 0.1, 0.3, 0.2, 0.9, 0.4], "y": [0, 1, 0, 1, 0, 1]}})
        young = df[df["age"] < 40]
        y = young["y"] if {fit_input!r}.startswith("young") else df["y"]
        model = LogisticRegression().fit({fit_input}, y)
        """,
    )
    assert model.training_labels is only(result, "y")
    # The columns passed are held by no variable: they are data of their own, named after the
    # expression and cut from the frame it reads, rather than the labels or that frame.
    frame = fit_input.split("[", 1)[0]
    assert model.training_dataset is only(result, fit_input.replace('"', "'"))
    assert model.training_dataset.parent == {only(result, frame)}
    assert list(model.training_dataset.features) == ["hours", "z"]


TWO_PERIODS = textwrap.dedent("""\
    import numpy as np
    from sklearn.metrics import accuracy_score, f1_score, roc_auc_score
    rng = np.random.default_rng(0)
    reference = pd.DataFrame({"x1": rng.normal(0, 1, 60), "x2": rng.normal(0, 1, 60),
                              "category": rng.choice(["electronics", "books"], 60)})
    reference["y"] = (reference["x1"] > 0).astype(int)
    current = reference.assign(x1=reference["x1"] + 1.0)
    current["y"] = (current["x2"] > 0).astype(int)
    features = ["x1", "x2"]
    model = LogisticRegression()
    model.fit(reference[features], reference["y"])
    electronics = current.category == "electronics"
    """)


@pytest.mark.parametrize("prediction, metric", [
    ("model.predict_proba(current[features])[:, 1]", "accuracy_score(y_cur, scores > 0.5)"),
    ("model.decision_function(current[features])", "roc_auc_score(y_true=y_cur, y_score=scores)"),
    ("model.predict(current[features])", "f1_score(y_cur, scores)"),
])
def test_data_passed_as_expressions_is_named_and_labels_come_from_the_metric_call(scanner, prediction, metric):
    result, model = scan_a_fit(scanner, TWO_PERIODS + f"scores = {prediction}\ny_cur = current['y']\n"
                               f"quality = {metric}\n")
    # Each frame as its column "y" was set in place (lines 8 and 10) is the state the model's data come from.
    (_, reference), (_, current) = named(result, "reference"), named(result, "current")
    assert (reference.line_no, current.line_no) == (8, 10)
    assert model.training_dataset is only(result, "reference[features]")
    assert model.training_labels is only(result, "reference['y']")
    assert model.training_dataset.parent == {reference} and model.training_labels.parent == {reference}
    assert list(model.training_dataset.features) == ["x1", "x2"]
    assert model.validation_dataset == [only(result, "current[features]")]
    # Neither the filter's mask nor the model's own scores, though both have the rows of the data.
    assert model.validation_labels == [only(result, "y_cur")]
    assert only(result, "scores").parent == {current}


# The frames the scripts below fit a model on and score it on, before the lines each varies (indented
# as those lines are, for `scan` dedents the whole script).
_FIT_AND_SCORED = """\
        import pandas as pd
        from sklearn.linear_model import LogisticRegression
        from sklearn.metrics import accuracy_score
        train = pd.DataFrame({"x": [0.1, 0.9, 0.2, 0.8, 0.3, 0.7], "y": [0, 1, 0, 1, 0, 1]})
        test = pd.DataFrame({"x": [0.15, 0.85, 0.4, 0.6], "y": [0, 1, 1, 0]})
"""


@pytest.mark.parametrize("spelling", [".values", ".to_numpy()"])
def test_labels_passed_beside_the_predictions_as_an_array_of_a_column_are_the_models_labels(scanner, spelling):
    result = scan(scanner, _FIT_AND_SCORED + f"""\
        model = LogisticRegression().fit(train[["x"]]{spelling}, train["y"]{spelling})
        quality = accuracy_score(test["y"]{spelling}, model.predict(test[["x"]]{spelling}))
        """)
    model = only(result, "model")
    (labels,) = model.validation_labels
    assert labels.value.tolist() == [0, 1, 1, 0]
    assert labels.names == {f"test['y']{spelling}"}


@pytest.mark.parametrize("scored", [
    "model.predict_proba(test[['x']])[:, 1] > 0.5",
    # A probability made a class the way scripts turn a booster's scores into classes.
    "(model.predict_proba(test[['x']])[:, 1] > 0.5).astype(int)",
    "model.predict(test[['x']]).astype(int)",
])
def test_labels_beside_predictions_worked_on_by_a_method_are_the_models_labels(scanner, scored):
    # Fitted on arrays, the model has no target column to find its labels by: only the call pairs them.
    result = scan(scanner, _FIT_AND_SCORED + f"""\
        model = LogisticRegression().fit(train[["x"]].to_numpy(), train["y"].to_numpy())
        quality = accuracy_score(test["y"], {scored})
        """)
    model = only(result, "model")
    assert model.validation_dataset == [only(result, "test[['x']]")]
    assert model.validation_labels == [only(result, "test['y']")]


@pytest.mark.parametrize("pairing, labels", [
    ("model.score(current[features], y_cur)", "y_cur"),
    # Without a call that pairs them, the mask and the scores are still never the labels.
    ("", None),
])
def test_score_pairs_labels_and_masks_or_scores_never_are_labels(scanner, pairing, labels):
    result, model = scan_a_fit(scanner, TWO_PERIODS + "y_cur = current['y']\n"
                               "scores = model.predict_proba(current[features])\n" + pairing + "\n")
    # Each call cut its own columns: a state of its own for each.
    assert model.validation_dataset == named(result, "current[features]")
    bound = {name for state in model.validation_labels for name in state.names}
    assert not bound & {"electronics", "scores", "reference['y']"}
    if labels is not None:
        assert model.validation_labels[-1] is only(result, labels)


@pytest.mark.parametrize("build, parts", [
    ("parts = [first, second]", ["first", "second"]),
    ("parts = []\nfor frame in (first, second):\n    parts.append(frame)", ["first", "second"]),
    ("parts = []\nfor month in range(2):\n    parts.append(pd.DataFrame({'month': [month], 'sales': [1.0]}))",
     ["parts[0]", "parts[1]"]),
    ("parts = (first, second)", ["first", "second"]),
    ("by_name = {'a': first, 'b': second}\nparts = by_name.values()", ["first", "second"]),
], ids=["list", "appended", "appended-unnamed", "tuple", "dict-values"])
def test_concat_of_a_list_variable_has_an_edge_from_every_part(scanner, build, parts):
    result = scan(scanner, "import pandas as pd\nfirst = pd.DataFrame({'month': [1], 'sales': [1.0]})\n"
                  "second = pd.DataFrame({'month': [2], 'sales': [2.0]})\n" + build + "\n"
                  "combined = pd.concat(parts, ignore_index=True)\n")
    assert result.scan_errors is None
    assert sorted(parent.state_name for parent in only(result, "combined").parent) == parts
    assert all(not state.parent for name in parts for state in named(result, name))


def test_a_sparse_matrix_is_data_that_a_model_fitted_on_it_points_at(scanner):
    pytest.importorskip("scipy.sparse")
    result, model = scan_a_fit(
        scanner,
        """\
        from sklearn.feature_extraction.text import TfidfVectorizer
        reviews = pd.DataFrame({"text": ["good film", "bad film", "great plot", "awful plot"] * 3,
                                "label": [1, 0, 1, 0] * 3})
        vectorizer = TfidfVectorizer()
        matrix = vectorizer.fit_transform(reviews["text"])
        model = LogisticRegression().fit(matrix, reviews["label"])
        margins = model.decision_function(matrix)
        """,
    )
    matrix = only(result, "matrix")
    assert type(matrix).__name__ == "SparseMatrixState" and matrix.parent == {only(result, "reviews")}
    assert model.training_dataset is matrix and model.validation_dataset == [matrix]
    assert len(matrix) == 12 and len(matrix.features) == matrix.value.shape[1]
    view = matrix.dataframe
    assert view.shape == matrix.value.shape and list(view.columns) == list(matrix.features)
    assert only(result, "margins").parent == {matrix}


@pytest.mark.parametrize("vectorizer", ["TfidfVectorizer()", "CountVectorizer(max_features=4)"])
def test_the_columns_of_a_vectorisers_matrices_are_its_words_from_fit_and_from_transform(scanner, vectorizer):
    # CountVectorizer's `fit_transform` returns through scikit-learn's fit wrapper, whose first
    # argument is the vectoriser (`estimator`, not `self`).
    pytest.importorskip("sklearn")
    result = scan(
        scanner,
        f"""\
        import pandas as pd
        from sklearn.feature_extraction.text import CountVectorizer, TfidfVectorizer
        texts = pd.Series(["good film", "bad film", "great plot", "awful plot", "good plot"])
        vectorizer = {vectorizer}
        train_words = vectorizer.fit_transform(texts[:3])
        test_words = vectorizer.transform(texts[3:])
        """,
    )
    train, test = (only(result, name) for name in ("train_words", "test_words"))
    assert list(train.features) == list(test.features) == sorted(set(" ".join(train.features).split()))
    assert len(train.features) == train.value.shape[1] and "film" in train.features


def test_labels_of_new_rows_are_the_target_column_of_the_frame_they_were_cut_from(scanner):
    pytest.importorskip("sklearn")
    result = scan(
        scanner,
        """\
        import numpy as np
        import pandas as pd
        from sklearn.linear_model import LinearRegression
        from sklearn.metrics import mean_absolute_error
        rng = np.random.default_rng(5)
        df = pd.DataFrame({"a": rng.normal(0, 1, 40), "b": rng.normal(0, 1, 40)})
        df["amount"] = df["a"] * 3
        df["klass"] = np.where(df["a"] > 0, "high", "low")
        train, test = df.iloc[:20], df.iloc[20:]
        y_test = test["klass"]
        reg = LinearRegression()
        reg.fit(train[["a", "b"]], train["amount"])
        error = mean_absolute_error(test["amount"], reg.predict(test[["a", "b"]]))
        """,
    )
    reg = only(result, "reg")
    assert reg.training_labels is only(result, "train['amount']")
    # Not the text classes of the same rows: the amounts the regressor learnt to predict.
    assert reg.validation_labels == [only(result, "test['amount']")]
    assert only(result, "test['amount']").parent == {only(result, "test")}


@pytest.mark.parametrize(("frames", "learnt"), [
    ("pd.DataFrame", '(train["sex"] == "Male").astype(int)'),
    ("pl.DataFrame", '(train["sex"] == "Male").cast(pl.Int8)'),
], ids=["pandas", "polars"])
def test_a_model_that_learnt_a_comparison_of_a_column_takes_no_other_column_for_its_labels(scanner, frames,
                                                                                          learnt):
    # The frame's `sex` column is text, which the model's 0/1 classes cannot be measured against;
    # `recid`, of the same rows and kind, is another target, and scores the model on the wrong question.
    pytest.importorskip("sklearn")
    pytest.importorskip("polars")
    result = scan(
        scanner,
        f"""\
        import pandas as pd
        import polars as pl
        from sklearn.linear_model import LogisticRegression
        train = {frames}({{"age": [20.0, 30.0, 40.0, 50.0, 25.0, 35.0],
                              "sex": ["Male", "Female", "Male", "Female", "Male", "Female"],
                              "recid": [0, 1, 0, 1, 1, 0]}})
        test = {frames}({{"age": [22.0, 44.0, 33.0, 55.0], "sex": ["Male", "Female", "Female", "Male"],
                             "recid": [1, 0, 0, 1]}})
        recid = test["recid"]
        model = LogisticRegression().fit(train[["age"]], {learnt})
        pred = model.predict(test[["age"]])
        """,
    )
    model = only(result, "model")
    assert len(model.validation_dataset) == 1
    assert model.validation_labels == []


@pytest.mark.parametrize("joined, batches", [
    ("pd.concat(by_name.values())", [0, 1, 2]),
    ("pd.concat([by_name[name] for name in sorted(by_name)])", [0, 1, 2]),
    ('pd.concat([by_name["batch_0"], by_name["batch_2"]])', [0, 2]),
], ids=["values", "comprehension", "lookups"])
def test_frames_kept_by_name_flow_into_their_concatenation(scanner, joined, batches):
    result = scan(scanner, f"""
        import pandas as pd
        by_name = {{}}
        for number in range(3):
            part = pd.DataFrame({{"temp": [1.0, 2.0]}}, index=[2 * number, 2 * number + 1])
            by_name[f"batch_{{number}}"] = part
        joined = {joined}
        """)
    assert result.scan_errors is None
    ancestors = only(result, "joined")._get_ancestors()
    assert sorted(state.value.index[0] // 2 for state in ancestors if "part" in state.names) == batches


def test_each_target_of_a_tuple_of_calls_comes_from_its_own_expression(scanner):
    result = scan(scanner, """
        import pandas as pd
        from sklearn.preprocessing import StandardScaler
        frame = pd.DataFrame({"x": [float(i) for i in range(20)]})
        train, test = frame.iloc[:10], frame.iloc[10:].copy()
        scaler = StandardScaler().fit(train[["x"]])
        Z_train, Z_test = scaler.transform(train[["x"]]), scaler.transform(test[["x"]])
        """)
    assert result.scan_errors is None
    assert [parent.state_name for parent in only(result, "Z_train").parent] == ["train"]
    assert [parent.state_name for parent in only(result, "Z_test").parent] == ["test"]
    assert only(result, "test").value["x"].tolist() == [float(i) for i in range(10, 20)]


@pytest.mark.parametrize("edit, after", [
    ('self.frame.loc[self.frame.index < 1, "b"] = self.frame.loc[self.frame.index < 1, "b"] * 100',
     [1000.0, 20.0, None]),
    ('self.frame["b"] = self.frame["b"] + 1', [11.0, 21.0, None]),
    ("self.frame.fillna(0.0, inplace=True)", [10.0, 20.0, 0.0]),
], ids=["loc", "column", "inplace"])
def test_a_frame_an_object_holds_is_edited_in_its_methods_and_keeps_each_state_as_it_stood(scanner, edit, after):
    result = scan(scanner, f"""
        import pandas as pd

        class Readings:
            def __init__(self):
                self.frame = pd.DataFrame({{"a": [1.0, 2.0, 3.0], "b": [10.0, 20.0, None]}})

            def amplify(self):
                {edit}

            def selected(self):
                return self.frame[["b"]]

        readings = Readings()
        readings.amplify()
        chosen = readings.selected()
        """)
    assert result.scan_errors is None
    made, edited = named(result, "self.frame")
    assert (made.line_no, edited.line_no) == (6, 9)
    assert made.value["b"].fillna(-1).tolist() == [10.0, 20.0, -1]
    assert edited.value["b"].fillna(-1).tolist() == [-1 if value is None else value for value in after]
    assert made in edited.parent and edited in only(result, "chosen")._get_ancestors()


def test_a_frame_kept_in_a_dict_and_edited_there_keeps_each_state_as_it_stood(scanner):
    result = scan(scanner, """
        import pandas as pd
        by_name = {}
        for name in ["a", "b"]:
            part = pd.DataFrame({"x": [1.0, 2.0]})
            by_name[name] = part
        by_name["b"].loc[0, "x"] = 900.0
        joined = pd.concat(by_name.values())
        """)
    assert result.scan_errors is None
    edited = only(result, "by_name['b']")
    assert edited.line_no == 7 and edited.value["x"].tolist() == [900.0, 2.0]
    assert [parent.value["x"].tolist() for parent in edited.parent] == [[1.0, 2.0]]
    assert edited in only(result, "joined").parent


@pytest.mark.parametrize("lookup", [
    "names = iris.target_names[y_te]",
    "colours = np.array(['red', 'green', 'blue'])[y_te]",
    "print(accuracy_score(iris.target_names[y_te], iris.target_names[model.predict(X_te)]))",
    # Rows drawn again with repeats, as a bootstrap draws them: positions all the same.
    "draw = np.random.default_rng(0).integers(0, len(y_te), len(y_te))\nresampled = X_te[draw]",
])
def test_labels_that_look_up_names_stay_labels_and_drawn_positions_stay_positions(scanner, lookup):
    result, model = scan_a_fit(scanner, f"""\
        import numpy as np
        from sklearn.datasets import load_iris
        from sklearn.metrics import accuracy_score
        from sklearn.model_selection import train_test_split
        iris = load_iris()
        X_tr, X_te, y_tr, y_te = train_test_split(iris.data, iris.target, test_size=0.4, random_state=0)
        model = LogisticRegression(max_iter=500).fit(X_tr, y_tr)
        quality = accuracy_score(y_te, model.predict(X_te))
        {textwrap.indent(lookup, " " * 8).lstrip()}
        """)
    assert result.scan_errors is None
    assert model.validation_labels == [only(result, "y_te")]
    assert not {"draw", "names", "colours"} & {name for state in model.validation_labels for name in state.names}


@pytest.mark.parametrize("class_names", ["iris.target_names", "iris['target_names']", "book.names"])
def test_labels_beside_predictions_read_through_a_table_of_names_are_the_models_labels(scanner, class_names):
    # A hand-written model that predicts class names, scored against the names of the true classes:
    # the numbers those names were looked up by are no labels of its predictions.
    script_globals: dict = {}
    result = scan(
        scanner,
        f"""\
        import numpy as np
        from sklearn.datasets import load_iris
        from sklearn.metrics import accuracy_score
        from sklearn.model_selection import train_test_split
        from sklearn.tree import DecisionTreeClassifier
        class Book:
            def __init__(self, names):
                self.names = names
        class Named:
            def fit(self, X, y):
                self.tree = DecisionTreeClassifier(max_depth=2, random_state=0).fit(X, y)
                return self
            def predict(self, X):
                return iris.target_names[self.tree.predict(X)]
        iris = load_iris()
        book = Book(iris.target_names)
        X_tr, X_te, y_tr, y_te = train_test_split(iris.data, iris.target, test_size=0.4, random_state=0)
        named = Named().fit(X_tr, y_tr)
        quality = accuracy_score({class_names}[y_te], named.predict(X_te))
        """,
        scan_globals=script_globals,
    )
    assert result.scan_errors is None
    (model,) = [state for state in result.values if isinstance(state, ModelState) and "named" in state.names]
    (labels,) = model.validation_labels
    assert labels.names == {f"{class_names}[y_te]"}
    # What an accuracy test of the pair measures is what the script measured.
    predicted = model.value.predict(model.validation_dataset[0].value)
    assert (labels.value == predicted).mean() == script_globals["quality"] > 0.5


@pytest.mark.parametrize("frames", ["pandas", "polars"])
def test_labels_another_models_call_paired_are_no_guess_for_a_model_scored_on_its_own(scanner, frames):
    # The second model is scored against a comparison the scan does not work out again: its labels
    # are not known, and the first model's labels, of as many rows, are none of them.
    pytest.importorskip(frames)
    reading = "pd.DataFrame(" if frames == "pandas" else "pl.DataFrame("
    to_int = ".astype(int)" if frames == "pandas" else ".cast(pl.Int8)"
    select = "{0}[feats]" if frames == "pandas" else "{0}.select(feats)"
    result = scan(
        scanner,
        f"""\
        import numpy as np
        import pandas as pd
        import polars as pl
        from sklearn.linear_model import LogisticRegression
        from sklearn.metrics import accuracy_score
        from sklearn.tree import DecisionTreeClassifier
        rng = np.random.default_rng(0)
        def table(rows):
            return {reading}{{"age": rng.integers(18, 70, rows), "priors": rng.integers(0, 9, rows),
                              "recid": rng.integers(0, 2, rows), "sex": rng.choice(["Male", "Female"], rows)}})
        train, test = table(200), table(80)
        feats = ["age", "priors"]
        tree = DecisionTreeClassifier(max_depth=2).fit({select.format("train")}, train["recid"])
        print(accuracy_score(test["recid"].to_numpy(), tree.predict({select.format("test")})))
        lr = LogisticRegression().fit({select.format("train")}, (train["sex"] == "Male"){to_int})
        print(accuracy_score((test["sex"] == "Male"){to_int}.to_numpy(), lr.predict({select.format("test")})))
        """,
    )
    assert result.scan_errors is None
    tree, lr = (only(result, name) for name in ("tree", "lr"))
    assert [state.names for state in tree.validation_labels] == [{"test['recid'].to_numpy()"}]
    assert lr.validation_labels == []
