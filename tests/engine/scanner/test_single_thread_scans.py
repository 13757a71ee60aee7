"""A scan in a process of one thread, as the daemon's scan worker is: the compiled dispatcher runs
its handlers there under the interpreter's own frame evaluator, and records what the reference
tracer records. The test processes of a parallel run have a thread of their own beside the main
one, so each case runs in a fresh interpreter."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

CHILD = textwrap.dedent(
    """
    import json
    import sys
    sys.path.insert(0, sys.argv[1])
    from scan_helpers import scan, snapshot
    from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner

    threads = len(sys._current_frames())
    scanner = DebuggerCodeScanner()
    source = sys.stdin.read()
    rows = {}
    for native in (True, False):
        scanner.tracer_scanner.native_dispatch = native
        result = scan(scanner, source)
        assert result.scan_errors is None, result.scan_errors
        rows["native" if native else "python"] = [
            [*row, sorted(getattr(state, "given_names", None) or [])]
            for row, state in zip(snapshot(result), result.values)
        ]
    print(json.dumps({"threads": threads, "rows": rows}))
    """
)

CASES = {
    "rebindings": """\
        import pandas as pd
        frame = pd.DataFrame({"price": [1.0, 2.0, 3.0], "units": [1, 2, 3]})
        for step in range(3):
            frame = frame.assign(total=frame["price"] * frame["units"] + step)
        def double(data):
            twice = data * 2
            return twice
        doubled = double(frame)
        left, right = frame[["price"]], frame["units"] + 1
        """,
    "callbacks": """\
        import pandas as pd
        df = pd.DataFrame({"g": [1, 1, 2], "v": [1.0, 2.0, 3.0]})
        def centre(group):
            shifted = group - group.mean()
            return shifted
        centred = df.groupby("g")["v"].transform(centre)
        rows = df.apply(lambda row: row["v"] * 2, axis=1)
        """,
    "a thread started halfway": """\
        import threading
        import pandas as pd
        held = []
        def work():
            made = pd.DataFrame({"t": [1, 2]})
            held.append(made.assign(u=1))
        before = pd.DataFrame({"a": [1]})
        worker = threading.Thread(target=work)
        worker.start()
        worker.join()
        after = before.assign(b=2)
        """,
    "the script's own transformer and a model": """\
        import numpy as np
        from sklearn.linear_model import LogisticRegression
        from sklearn.preprocessing import StandardScaler
        class Shift:
            def fit(self, X, y=None):
                self.mean_ = X.mean(axis=0)
                return self
            def transform(self, X):
                return X - self.mean_
            def get_feature_names_out(self):
                return ["a", "b"]
        X = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 1.0], [3.0, 0.0]])
        y = np.array([0, 1, 0, 1])
        shifted = Shift().fit(X).transform(X)
        scaled = StandardScaler().fit(shifted).transform(shifted)
        model = LogisticRegression().fit(scaled, y)
        guesses = model.predict(scaled)
        """,
}


@pytest.mark.parametrize("source", CASES.values(), ids=CASES.keys())
def test_a_scan_in_a_process_of_one_thread_records_what_the_reference_tracer_records(source):
    done = subprocess.run(
        [sys.executable, "-c", CHILD, str(Path(__file__).parent)],
        input=textwrap.dedent(source), capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout.splitlines()[-1])
    assert found["threads"] == 1
    assert found["rows"]["native"] == found["rows"]["python"]
    assert len(found["rows"]["native"]) >= 3
