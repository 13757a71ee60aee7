from __future__ import annotations

import threading

import pandas as pd


def test_repeated_key_merges_names_and_keeps_place(store, make):
    frame = pd.DataFrame({"a": [1, 2]})
    first = make.frame("df", value=frame, line=3)
    other = make.frame("data", value=frame, line=9)
    later = make.frame("x")
    make.fill(store, first, later, other)

    assert store.values == [first, later]
    assert store.values[0] is first
    assert first.names == {"df", "data"} and first.line_no == 3


def test_same_object_in_two_stacks_is_two_states(store, make):
    frame = pd.DataFrame({"a": [1]})
    outer = make.frame("df", value=frame, stack=("main",))
    inner = make.frame("df", value=frame, stack=("main", "f,1"))
    make.fill(store, outer, inner)
    assert store.values == [outer, inner]


def test_values_is_a_snapshot(store, make):
    assert store.values == []
    before = store.values
    store.add_result(make.frame("df"))
    assert before == [] and store.values is not store.values


def test_clear_keeps_error_and_imports(store, make):
    store.add_result(make.frame("df"))
    error = {"type": "ValueError", "message": "m", "filename": None, "line_number": 3, "traceback": None}
    store.scan_errors = error
    store.imports = "import pandas as pd"
    store.clear()
    assert store.values == [] and store.get_state_by_object_id(id(error)) is None
    assert store.scan_errors is error and store.imports == "import pandas as pd"


def test_new_store_has_no_error():
    from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult

    assert CodeScannerResult().scan_errors is None


def test_concurrent_registrations_are_all_kept(store, make):
    states = [make.frame(f"df{i}") for i in range(400)]
    chunks = [states[i::4] for i in range(4)]
    threads = [threading.Thread(target=make.fill, args=(store, *chunk)) for chunk in chunks]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(store.values) == 400 and set(store.values) == set(states)


def test_lookups_work_while_the_lock_is_held(store, make):
    state = make.frame("df")
    store.add_result(state)
    with store._results_lock:
        assert store.get_best_state_by_id_and_func_stack(state.object_id, ("main",)) is state
        assert store.get_state_by_object_id(state.object_id) is state
