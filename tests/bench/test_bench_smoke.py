"""Every benchmark module still runs, at a tiny size, with the runner's discovery."""

import pytest

from bench.__main__ import discover, main, run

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
