"""Scripts whose stack grows deep or whose history grows long: what the scan records of them, and
what the scanner keeps once they have ended."""

from __future__ import annotations

import gc
import tracemalloc

import pytest
from scan_helpers import named, scan, scope

from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner
from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult

DEPTH = 400

RECURSION = f"""
import pandas as pd

frame = pd.DataFrame({{"a": [1, 2, 3], "b": [4, 5, 6]}})


def walk(data, depth):
    if depth == 0:
        return data
    return walk(data, depth - 1)


result = walk(frame, {DEPTH})
"""

REBINDINGS = """
import pandas as pd

frame = pd.DataFrame({"a": [1, 2, 3]})
for step in range(300):
    frame = frame.assign(b=step)
last = frame
"""


SORTED_LEVELS = """
import numpy as np

samples = np.arange(50.0)


def spread(level, shift):
    ordered = np.sort(samples * (1.0 + shift))
    if level == 0:
        return [float(ordered[-1])]
    found = spread(level - 1, shift + 0.5)
    found.append(float(ordered[-1]))
    return found


spreads = spread({depth}, 0.0)
"""


def _recorded_per_level(scanner, depth: int, monkeypatch) -> list:
    """Every state the scan of SORTED_LEVELS records, the nameless ones its clean-up drops among them."""
    recorded = []
    add_result = CodeScannerResult.add_result

    def recording(store, state):
        recorded.append(state)
        add_result(store, state)

    with monkeypatch.context() as patched:
        patched.setattr(CodeScannerResult, "add_result", recording)
        result = scan(scanner, SORTED_LEVELS.format(depth=depth))
    assert result.scan_errors is None
    return [state for state in recorded if len(state.func_stack) > 1]


def test_a_recursion_records_the_same_states_at_every_level_however_deep(scanner, monkeypatch):
    # What NumPy's dispatcher of `np.sort` hands back (the argument it found) goes back to NumPy:
    # only the sorted array the call returns is data of the level.
    shallow = _recorded_per_level(scanner, 10, monkeypatch)
    deep = _recorded_per_level(scanner, 40, monkeypatch)
    assert len(shallow) == 11 and len(deep) == 41
    assert {tuple(sorted(state.names)) for state in deep} == {("ordered",)}


def test_each_level_of_a_recursion_has_its_parameter_one_scope_below_its_caller(scanner):
    result = scan(scanner, RECURSION)
    assert result.scan_errors is None
    levels = sorted((state for state in named(result, "data")), key=lambda state: len(state.func_stack))
    assert len(levels) == DEPTH + 1
    for outer, inner in zip(levels, levels[1:]):
        # Each call's stack is its caller's with the call's own entry added.
        assert inner.func_stack[:-1] == outer.func_stack
        assert scope(inner)[-1] == "walk,#"
        assert inner.func_stack[-1] not in outer.func_stack  # every call site has a hash of its own
        assert inner.parent == {outer}
    assert levels[0].func_stack[:-1] == ("main",)  # the outermost call is made from the module
    assert [sorted(state.names) for state in levels[0].parent] == [["frame", "result"]]


def test_the_lineage_of_a_recursion_nests_one_cluster_per_level(scanner):
    import json

    lineage = json.loads(scan(scanner, RECURSION).create_full_lineage_graph(graph_format="json"))
    clusters = [item for item in lineage["objects"] if item["name"].startswith("cluster_")]
    assert len(clusters) == DEPTH + 1
    by_id = {item["_gvid"]: item for item in lineage["objects"]}
    # Every cluster but the innermost holds exactly one cluster: the next level's.
    inner_counts = sorted(sum(1 for child in cluster["nodes"] if by_id[child]["name"].startswith("cluster_"))
                          for cluster in clusters)
    assert inner_counts == [0] + [1] * DEPTH


def test_rebindings_make_a_chain_in_the_lineage(scanner):
    import json

    result = scan(scanner, REBINDINGS)
    frames = named(result, "frame")
    assert len(frames) == 301
    # From the frame the loop left, each rebinding leads to the one before it, back to the first.
    (current,) = named(result, "last")
    chain = [current]
    while current.parent:
        (current,) = current.parent
        chain.append(current)
    assert len(chain) == len(frames) and set(chain) == set(frames)
    assert chain[-1].line_no == 4 and {state.line_no for state in chain[:-1]} == {6}
    rebound = chain[:-1]
    lineage = json.loads(result.create_full_lineage_graph(graph_format="json"))
    states = [item for item in lineage["objects"] if item.get("shape") == "circle"]
    assert len(states) == len(result.get_dataframes())
    # Each rebinding's label tells it from the others in a few characters, not in one mark per rebinding.
    assert {item["label"] for item in states} >= {"frame", "frame`", "frame`299"}
    assert max(len(item["label"]) for item in states) == len("frame`299")
    # Each rebinding's two edges (from its parent to the call, from the call to it) and the first
    # frame's from its own statement.
    assert len(lineage["edges"]) == 2 * len(rebound) + 1


def _kept_beside_the_result(source: str, native: bool) -> int:
    """The bytes a fresh scanner still holds after scanning `source` that its result does not."""
    scanner = DebuggerCodeScanner()
    scanner.tracer_scanner.native_dispatch = native
    scan(scanner, "x = 1")  # the scanner's own start-up is not what is measured
    gc.collect()
    tracemalloc.start()
    try:
        result = scan(scanner, source)
        assert result.scan_errors is None
        gc.collect()
        with_scanner = tracemalloc.get_traced_memory()[0]
        del scanner
        gc.collect()
        return with_scanner - tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("native", [True, False], ids=["native", "python"])
def test_a_scanner_keeps_nothing_of_a_deep_recursion_but_its_result(native):
    # Against a shallow run of the same script, which pays whatever a first scan in a process pays.
    shallow = _kept_beside_the_result(RECURSION.replace(f"frame, {DEPTH}", "frame, 10"), native)
    deep = _kept_beside_the_result(RECURSION, native)
    grown = deep - shallow
    assert grown < 2**20, f"the scanner keeps {grown / 2**20:.1f} MiB more after a recursion {DEPTH} deep"
