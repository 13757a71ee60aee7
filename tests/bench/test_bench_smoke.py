"""Every benchmark module still runs, at a tiny size, with the runner's discovery."""

import pytest

from bench.__main__ import EntryRun, discover, main, run

BENCHMARKS = discover()


def test_histogram_benchmark_is_discovered():
    assert "bench_histogram" in BENCHMARKS


@pytest.mark.parametrize("name", BENCHMARKS)
def test_benchmark_runs_at_tiny_size(name, capsys):
    run(name, size_scale=1e-4)
    assert "ratio" in capsys.readouterr().out


def test_runner_filters_by_name_and_rejects_unknown_names(capsys):
    assert main(["no-such-benchmark"]) == 2
    assert "available: " in capsys.readouterr().err
    assert main(["histogram", "--size-scale", "1e-4"]) == 0
    assert "== histogram" in capsys.readouterr().out


@pytest.mark.parametrize("names, runs", [
    (["drift_rca"], ["drift_rca"]),                    # not spark_drift_rca, which holds the name
    (["bench_drift_rca", "drift"], ["drift", "drift_rca"]),
])
def test_runner_takes_whole_names(monkeypatch, capsys, names, runs):
    monkeypatch.setattr("bench.__main__.discover", lambda: ["bench_drift", "bench_drift_rca", "bench_spark_drift_rca"])
    started = []
    monkeypatch.setattr("bench.__main__.run_in_child",
                        lambda name, scale: started.append(name[len("bench_"):]) or EntryRun(name, 0, 0.0, 0))
    assert main(names) == 0
    assert started == runs


def test_runner_refuses_a_part_of_a_name(capsys):
    assert main(["groupby"]) == 2
    assert "no benchmark is named groupby" in capsys.readouterr().err


def test_runner_reports_a_failing_entry_and_runs_the_next(monkeypatch, capsys):
    # Each entry runs in a child interpreter; one that cannot run (here: no such module) fails alone.
    monkeypatch.setattr("bench.__main__.discover", lambda: ["bench_aa_no_such_entry", "bench_histogram"])
    assert main(["--size-scale", "1e-4"]) == 1
    out = capsys.readouterr().out
    assert "aa_no_such_entry: FAILED (exit code 2)" in out and "histogram: completed" in out
    assert "1 of 2 entries completed; failed: aa_no_such_entry" in out
