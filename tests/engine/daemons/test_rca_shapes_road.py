"""Generated scripts through a real daemon: every test that flags the planted fault names the planted line."""

from __future__ import annotations

import pytest

from tests.engine.daemons.conftest import REPO_ROOT, Extension
from tests.engine.rca_shapes import FAULTS, STEPS, generate, check_script

SEED = 1000
SCRIPTS = 36


@pytest.fixture(scope="module")
def shapes_extension(tmp_path_factory):
    client = Extension(tmp_path_factory.mktemp("shapes") / "home")
    yield client
    client.close()


@pytest.fixture(scope="module")
def shapes_folder(tmp_path_factory):
    # Inside the repository: the scanner takes the system's temporary folder for library code.
    folder = REPO_ROOT / "build" / "rca_shapes" / tmp_path_factory.getbasetemp().name
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def test_the_fixed_seeds_write_every_fault_and_step():
    shapes = [generate(seed) for seed in range(SEED, SEED + SCRIPTS)]
    assert {shape.fault for shape in shapes} == {*FAULTS, "flipped_labels"}
    assert {step for shape in shapes for step in shape.steps if step in STEPS} == set(STEPS)
    assert [shape.source for shape in shapes[:3]] == [generate(seed).source for seed in range(SEED, SEED + 3)]


@pytest.mark.parametrize("seed", range(SEED, SEED + SCRIPTS))
def test_every_test_that_flags_the_planted_fault_names_its_line(shapes_extension, shapes_folder, seed):
    shape = generate(seed)
    verdict = check_script(shapes_extension, shapes_folder / f"shape_{seed}.py", shape)
    assert verdict.misses() == [], f"{shape.fault} at lines {sorted(shape.planted_lines)}:\n{shape.source}"
