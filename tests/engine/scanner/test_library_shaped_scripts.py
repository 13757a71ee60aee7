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


def test_repeated_calls_from_one_library_call_are_one_state(scanner):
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
    in_apply = [state for state in named(result, "out") if state.line_no == 5 and len(state.func_stack) == 2]
    assert len(in_apply) == 1
    # Calls from the script's own loop keep a state per call, as loop bodies do.
    assert len([state for state in named(result, "out") if len(state.func_stack) == 3]) == 2
    labels = result.create_full_lineage_graph(graph_format="json")
    assert "``" not in labels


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
def test_repeats_folded_before_any_state_is_made_record_what_folding_made_states_records(scanner, monkeypatch, body):
    source = _GROUPED.format(body=body)
    tracer = scanner.tracer_scanner
    early = tracer._fold_into_earlier_call
    folded_early = []

    def counting(*args):
        folded = early(*args)
        folded_early.append(folded)
        return folded

    monkeypatch.setattr(tracer, "_fold_into_earlier_call", counting)
    result = scanner.scan_code(source)
    assert result.scan_errors is None
    assert any(folded_early)
    monkeypatch.setattr(tracer, "_fold_into_earlier_call", lambda *args: False)
    assert snapshot(result) == snapshot(scanner.scan_code(source))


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


@pytest.mark.parametrize("fit_input", ["scaler.fit_transform(X_train)", "X_train.to_numpy()"])
def test_a_model_fitted_on_derived_data_points_at_the_named_data_it_came_from(scanner, fit_input):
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
    assert model.training_dataset is only(result, "X_train")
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
    # The columns passed are held by no variable: the model says it has no training dataset
    # rather than taking the labels, or the frame the columns were cut from, for it.
    assert model.training_dataset is None
