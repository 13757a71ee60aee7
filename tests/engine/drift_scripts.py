"""Training scripts whose test half drifts from the training half in one planted way.

Every script fits one model on its training half and predicts on its test half; each states only how
its frame is made and split and what it plants. Tests write a script into their own folder before the
daemon scans it, and may assert the line numbers below (the imports take lines 1-3)."""

from __future__ import annotations

from pathlib import Path

_IMPORTS = """\
import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression

"""

# Both halves hold the same rows, so only what the script does to the test half drifts.
_SAME_ROWS_TWICE = """\
# Both halves of the frame hold the same rows, so only what the script does to one of them drifts.
frame = pd.DataFrame({"age": np.tile(np.linspace(20.0, 60.0, 60), 10),
                      "income": np.tile(np.linspace(20.0, 80.0, 30), 20)})
frame["label"] = (frame["age"] > 40).astype(int)
train = frame.iloc[:300]
recent = frame.iloc[300:]
"""


def _model_fitted_on_train_applied_to(test_half: str) -> str:
    return f"""\
x_train = train[["age", "income"]]
y_train = train["label"]
x_test = {test_half}[["age", "income"]]
y_test = {test_half}["label"]
model = LogisticRegression()
model.fit(x_train, y_train)
predictions = model.predict(x_test)
"""


_HOW_EACH_SCRIPT_MAKES_ITS_HALVES = {
    # One outlier planted in the training half of random rows.
    "drift_pipeline.py": ("""\
rng = np.random.default_rng(7)
rows = 200
frame = pd.DataFrame({"age": rng.normal(40, 10, rows).round(1),
                      "income": rng.normal(50, 15, rows).round(2),
                      "label": rng.integers(0, 2, rows)})
frame.loc[3, "age"] = 400.0
train = frame.iloc[:150]
test = frame.iloc[150:]
""", "test"),
    # `income` tripled in `recent` (line 11) after the split of `frame` (line 10).
    "shifted_model.py": ("""\
rng = np.random.default_rng(3)
rows = 400
frame = pd.DataFrame({"age": rng.normal(40, 10, rows).round(1), "income": rng.normal(50, 15, rows).round(2),
                      "label": rng.integers(0, 2, rows)})
train = frame.iloc[:200]
recent = frame.iloc[200:].copy()
recent["income"] = recent["income"] * 3
""", "recent"),
    # Rows of one class mostly filtered out of the test half (`kept`, line 11): its target drifts.
    "filtered_target.py": (_SAME_ROWS_TWICE + """\
kept = recent[(recent["label"] == 1) | (recent["income"] > 65)]
""", "kept"),
    # The test half relabelled (`relabelled`, line 11): same features, another relation to the target.
    "flipped_concept.py": (_SAME_ROWS_TWICE + """\
relabelled = recent.assign(label=1 - recent["label"])
""", "relabelled"),
}


def write_drift_script(folder: Path, name: str) -> Path:
    """Write the script `name` into `folder`; its path."""
    halves, test_half = _HOW_EACH_SCRIPT_MAKES_ITS_HALVES[name]
    path = folder / name
    path.write_text(_IMPORTS + halves + _model_fitted_on_train_applied_to(test_half))
    return path
