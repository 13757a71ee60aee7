"""Generated scripts through a real daemon: every test that flags the planted fault names the planted line."""

from __future__ import annotations

import pytest

from tests.engine.daemons.conftest import REPO_ROOT, Extension
import hashlib
import subprocess
import sys

from tests.engine.rca_shapes import (
    EDIT_FORMS,
    FAULTS,
    MASKED_LABELS,
    MODEL_FAULTS,
    SCALERS,
    generate_fitted,
    LABEL_FLIPS,
    STEPS,
    WIDE_STEPS,
    COMPOSED_FAULTS,
    check_script,
    generate,
    MOVING_CONTEXTS,
    MOVING_STEPS,
    generate_composed,
    generate_moving,
    generate_wide,
    generate_written,
    WRITTEN_FORMS,
)

SEED = 1000
SCRIPTS = 36
# The wider vocabulary: consecutive seeds of their own.
WIDE_SEED = 5000
WIDE_SCRIPTS = 30
# Enough of its seeds to draw every step and form at least once.
WIDE_VOCABULARY_SEEDS = 300
# Composed programs: consecutive seeds of their own.
COMPOSED_SEED = 7000
COMPOSED_SCRIPTS = 24
# Composed seeds whose root causes still name another statement, with the shape that does it. The test
# of each runs and is expected to miss until its shape is mended.
KNOWN_MISSES: dict[int, str] = {}
# Programs whose rows pass through helpers (comprehensions and dicts of pieces, groupby apply and
# transform, loops over keys and chunks, pipe, itertuples): consecutive seeds of their own.
MOVING_SEED = 9000
MOVING_SCRIPTS = 10
MOVING_KNOWN_MISSES: dict[int, str] = {}
# Programs with text round trips, modules of helpers, notebooks and a model fitted on one part and asked
# about another: consecutive seeds of their own.
FITTED_SEED = 11000
FITTED_SCRIPTS = 8
FITTED_KNOWN_MISSES: dict[int, str] = {}
# Programs in forms users write (labels rebuilt, text parsed in place, two models on one line, notebooks):
# consecutive seeds of their own.
WRITTEN_SEED = 13000
WRITTEN_SCRIPTS = 8
WRITTEN_KNOWN_MISSES: dict[int, str] = {}
# What the earlier vocabularies' road seeds write: a vocabulary added later leaves them as they were.
EARLIER_SEEDS_DIGEST = "ca3133dafa25ed9499832842db35555173a738b0e899e4bf9097142e7fc8f402"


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
    assert verdict.misses() == [], f"{shape.fault} at lines {sorted(shape.planted_lines, key=str)}:\n{shape.source}"


def test_the_wide_seeds_write_every_fault_step_and_form():
    shapes = [generate_wide(seed) for seed in range(WIDE_SEED, WIDE_SEED + WIDE_VOCABULARY_SEEDS)]
    assert {shape.fault for shape in shapes} == {*FAULTS, "flipped_labels"}
    assert {step for shape in shapes for step in shape.steps if step in WIDE_STEPS} == set(WIDE_STEPS)
    forms = {shape.form for shape in shapes if shape.fault in ("unit_change", "sentinel", "group_nulls")}
    assert set(EDIT_FORMS) < forms and len(forms) >= len(EDIT_FORMS) + 12
    assert {shape.form for shape in shapes if shape.fault == "flipped_labels"} == set(LABEL_FLIPS)
    assert generate_wide(WIDE_SEED).source == generate_wide(WIDE_SEED).source


@pytest.mark.parametrize("seed", range(WIDE_SEED, WIDE_SEED + WIDE_SCRIPTS))
def test_every_test_that_flags_a_fault_of_the_wide_vocabulary_names_its_line(shapes_extension, shapes_folder, seed):
    shape = generate_wide(seed)
    verdict = check_script(shapes_extension, shapes_folder / f"wide_{seed}.py", shape)
    assert verdict.failed == [], verdict.failed
    assert verdict.misses() == [], f"{shape.fault} ({shape.form}) at lines {sorted(shape.planted_lines, key=str)}:\n{shape.source}"


def test_the_composed_seeds_write_programs_of_their_own():
    shapes = [generate_composed(seed) for seed in range(COMPOSED_SEED, COMPOSED_SEED + 100)]
    faults = [part.fault for shape in shapes for part in shape.parts]
    assert set(faults) == {*COMPOSED_FAULTS, "flipped_labels"}
    assert any(len(shape.parts) >= 3 for shape in shapes)
    contexts = {step.split(":")[1][:-1] for shape in shapes for step in shape.steps if ":" in step}
    assert contexts == {"top", "in_function", "group_pieces", "between_split", "columns_apart"}
    steps = {step for shape in shapes for step in shape.steps}
    assert {"file_round_trip", "side_join", "chain_of", "loop_of_helpers", "pieces"} <= steps
    assert len({tuple(shape.steps) for shape in shapes}) == len(shapes)
    assert generate_composed(COMPOSED_SEED).source == generate_composed(COMPOSED_SEED).source


def test_the_moving_seeds_write_every_helper_form():
    shapes = [generate_moving(seed) for seed in range(MOVING_SEED, MOVING_SEED + 100)]
    contexts = {step.split(":")[1][:-1] for shape in shapes for step in shape.steps if ":" in step}
    assert contexts == set(MOVING_CONTEXTS)
    assert set(MOVING_STEPS) - {step for shape in shapes for step in shape.steps} == set()
    forms = {part.form.split("/")[1] for shape in shapes for part in shape.parts if "/" in str(part.form)}
    assert {"transform_helper", "pipe_helper", "assign_lambda", "itertuples"} <= forms
    assert generate_moving(MOVING_SEED).source == generate_moving(MOVING_SEED).source


def test_the_earlier_vocabularies_write_their_seeds_as_before():
    digest = hashlib.sha256()
    for write, first, count in ((generate, SEED, SCRIPTS), (generate_wide, WIDE_SEED, WIDE_SCRIPTS),
                                (generate_composed, COMPOSED_SEED, COMPOSED_SCRIPTS),
                                (generate_moving, MOVING_SEED, MOVING_SCRIPTS)):
        for seed in range(first, first + count):
            digest.update(write(seed).source.encode())
    assert digest.hexdigest() == EARLIER_SEEDS_DIGEST


def test_the_fitted_seeds_write_every_model_fault_and_form():
    shapes = [generate_fitted(seed) for seed in range(FITTED_SEED, FITTED_SEED + 200)]
    parts = [part for shape in shapes for part in shape.parts]
    assert {part.fault for part in parts} >= {*MODEL_FAULTS, "coerced_text", "helper_module"}
    refits = {part.form for part in parts if part.fault in ("refitted_scaler", "refitted_fit_part")}
    assert refits == {f"{scaler}/{wrap}" for scaler in SCALERS for wrap in ("wrapped", "array")}
    assert {part.form for part in parts if part.fault == "masked_labels"} == set(MASKED_LABELS)
    assert any(shape.notebook for shape in shapes) and not all(shape.notebook for shape in shapes)
    assert all(shape.modules for shape in shapes if "helper_module" in shape.fault)
    assert any("text_round_trip" in shape.steps for shape in shapes)
    assert generate_fitted(FITTED_SEED).source == generate_fitted(FITTED_SEED).source


def test_the_written_seeds_write_every_form():
    shapes = [generate_written(seed) for seed in range(WRITTEN_SEED, WRITTEN_SEED + WRITTEN_SCRIPTS)]
    assert {form for shape in shapes for form in shape.forms} == set(WRITTEN_FORMS)
    assert {shape.fault for shape in shapes} == {"unit_change", "sentinel", "flipped_labels"}
    assert generate_written(WRITTEN_SEED).source == generate_written(WRITTEN_SEED).source


def _program_seeds(name: str, first: int, count: int, known_misses: dict[int, str]) -> list:
    return [pytest.param(name, seed, id=f"{name}-{seed}",
                         marks=[pytest.mark.xfail(reason=known_misses[seed], strict=False)] if seed in known_misses else [])
            for seed in range(first, first + count)]


_PROGRAMS = {"composed": generate_composed, "moving": generate_moving, "fitted": generate_fitted,
             "written": generate_written}


@pytest.mark.parametrize("program, seed", _program_seeds("composed", COMPOSED_SEED, COMPOSED_SCRIPTS, KNOWN_MISSES)
                         + _program_seeds("moving", MOVING_SEED, MOVING_SCRIPTS, MOVING_KNOWN_MISSES)
                         + _program_seeds("fitted", FITTED_SEED, FITTED_SCRIPTS, FITTED_KNOWN_MISSES)
                         + _program_seeds("written", WRITTEN_SEED, WRITTEN_SCRIPTS, WRITTEN_KNOWN_MISSES))
def test_every_test_that_flags_a_fault_of_a_generated_program_names_its_line(shapes_extension, shapes_folder,
                                                                             program, seed):
    shape = _PROGRAMS[program](seed)
    verdict = check_script(shapes_extension, shapes_folder / f"{program}_{seed}.py", shape)
    assert verdict.failed == [], verdict.failed
    misses = [(fault, *miss) for fault, miss in zip(verdict.faults, verdict.flagging) if not miss[2]]
    assert misses == [], f"{shape.fault} ({shape.form}) at lines {sorted(shape.planted_lines, key=str)}:\n{shape.source}"


# Fitted seeds whose rows an earlier fault repeated before an edit of the held-out part through a Series:
# written with the repeated labels kept, each stopped a plain run.
REPEATED_BEFORE_EDIT_SEEDS = (40101, 40121, 40124, 40349)


@pytest.mark.parametrize("seed", REPEATED_BEFORE_EDIT_SEEDS)
def test_a_fitted_program_runs_to_its_end_as_a_plain_script(tmp_path, seed):
    shape = generate_fitted(seed)
    assert {"duplicated_rows", "edited_hold"} <= {part.fault for part in shape.parts}
    for name, text in shape.modules.items():
        (tmp_path / name).write_text(text)
    (tmp_path / "program.py").write_text(shape.source)
    run = subprocess.run([sys.executable, "program.py"], cwd=tmp_path, capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stderr[-2000:]
