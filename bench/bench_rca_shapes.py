"""Generated scripts through real daemons: the share of the tests that flag a planted fault whose root
cause names the planted line (goal: 0.95), per fault and in all, with the seed printed so that a run can
be repeated (`RCA_SHAPES_SEED=...`), through 3 daemons side by side (`RCA_SHAPES_DAEMONS=...`). 500 scripts
at size scale 1; each script is written from a vocabulary of ordinary steps around one planted edit (see
tests/engine/rca_shapes.py): the first vocabulary, or another one named by `RCA_SHAPES_VOCABULARY` (`fitted`:
composed programs with text round trips, modules of helpers, notebooks and a model fitted on one part and asked
about another, with refitted scalers and encoders, wrapped scaler output and labels edited through masks;
`written`: the forms users write, labels rebuilt as a new Series, a text column parsed into numbers in place,
two models scored on one line, notebooks). Figures are given per fault and, for the fitted vocabulary, per
form; for the written vocabulary a last line says how many of the flagging tests of its forms name the
planted line."""

from __future__ import annotations

import collections
import os
import random
import threading
import time
from pathlib import Path

from tests.engine.daemons.conftest import REPO_ROOT, Extension
from tests.engine.rca_shapes import Verdict, check_script, generate, generate_fitted, generate_written

SCRIPTS = 500
DAEMONS = 3
GOAL = 0.95
SHOWN_MISSES = 3
VOCABULARIES = {"plain": generate, "fitted": generate_fitted, "written": generate_written}


def main(size_scale: float = 1.0) -> None:
    count = max(1, round(SCRIPTS * size_scale))
    seed = int(os.environ.get("RCA_SHAPES_SEED") or random.SystemRandom().randrange(10**6))
    vocabulary = os.environ.get("RCA_SHAPES_VOCABULARY") or "plain"
    write = VOCABULARIES[vocabulary]
    print(f"rca_shapes: {count} scripts of the {vocabulary} vocabulary from seed {seed} (repeat with "
          f"RCA_SHAPES_SEED={seed} RCA_SHAPES_VOCABULARY={vocabulary})", flush=True)
    folder = REPO_ROOT / "build" / "rca_shapes" / f"bench_{seed}"
    folder.mkdir(parents=True, exist_ok=True)
    seeds = list(range(seed, seed + count))
    verdicts: list[Verdict] = []
    failures: list[str] = []
    lock = threading.Lock()

    def work(index: int) -> None:
        started = 0
        extension = Extension(folder / f"home{index}_{started}")
        try:
            while True:
                with lock:
                    if not seeds:
                        return
                    script_seed = seeds.pop(0)
                shape = write(script_seed)
                began = time.perf_counter()
                try:
                    verdict = check_script(extension, folder / f"shape_{script_seed}.py", shape)
                except AssertionError as error:  # a scan that failed is a finding too
                    with lock:
                        failures.append(f"seed {script_seed}: {_failure_text(error)}")
                    # Replies still on their way belong to the failed script: the next starts afresh.
                    extension.close()
                    started += 1
                    extension = Extension(folder / f"home{index}_{started}")
                    continue
                with lock:
                    verdicts.append(verdict)
                    # A running count, so that a run stopped early still tells how far it got.
                    flagging = sum(len(done.flagging) for done in verdicts)
                    named = sum(done.named for done in verdicts)
                    print(f"  seed {script_seed}: {len(verdict.flagging)} flagging, {verdict.named} named in "
                          f"{time.perf_counter() - began:.0f} s; "
                          f"{len(verdicts)} scripts, {named} of {flagging} so far", flush=True)
        finally:
            extension.close()

    start = time.perf_counter()
    daemons = int(os.environ.get("RCA_SHAPES_DAEMONS") or DAEMONS)
    threads = [threading.Thread(target=work, args=(index,)) for index in range(min(daemons, count))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    seconds = time.perf_counter() - start
    _print_summary(verdicts, failures, folder, seconds)


def _failure_text(error: AssertionError) -> str:
    """What stopped a scan: the script's own error where the lineage reply carries one (its type,
    message and line), else the start of the reply."""
    reply = error.args[0] if error.args else None
    scan_error = reply.get("scan_error") if isinstance(reply, dict) else None
    if isinstance(scan_error, dict):
        return (f"{scan_error.get('type')} on line {scan_error.get('line_number')}: "
                f"{str(scan_error.get('message'))[:300]}")
    return str(error)[:300]


def _kinds(verdict: Verdict) -> list[list[str]]:
    """What each flagging test of a verdict is counted under: its fault, and for a composed program the
    fault with its form, "notebook" and "text round trip" where the program is one or has one; for a program
    of the written forms, each form it holds."""
    shape = verdict.shape
    parts = getattr(shape, "parts", None) or [shape]
    forms = {part.fault: part.form for part in parts}
    faults = verdict.faults or [shape.fault] * len(verdict.flagging)
    written_forms = list(getattr(shape, "forms", ()))
    extra = written_forms or (["notebook"] if getattr(shape, "notebook", False) else []) + \
        (["text round trip"] if "text_round_trip" in shape.steps else [])
    return [[fault] + ([f"{fault} ({forms[fault]})"] if getattr(shape, "parts", None) else []) + extra
            for fault in faults]


def _print_summary(verdicts: list[Verdict], failures: list[str], folder: Path, seconds: float) -> None:
    by_kind: dict[str, list[int]] = collections.defaultdict(lambda: [0, 0])
    for verdict in verdicts:
        for kinds, (*_, ok, _) in zip(_kinds(verdict), verdict.flagging):
            for kind in kinds:
                by_kind[kind][0] += 1
                by_kind[kind][1] += ok
    flagging = sum(len(verdict.flagging) for verdict in verdicts)
    named = sum(verdict.named for verdict in verdicts)
    recommended = sum(verdict.recommended for verdict in verdicts)
    print(f"  {len(verdicts)} scripts, {recommended} recommended tests")
    for kind, (flagged, right) in sorted(by_kind.items()):
        print(f"  {kind:<40} {flagged:5d} flagging, {right:5d} named right ({right / flagged if flagged else 1.0:.3f})")
    misses = [(verdict, miss) for verdict in verdicts for miss in verdict.misses()]
    shown: collections.Counter = collections.Counter()
    for verdict, (api, line, why) in misses:
        key = (verdict.shape.fault, api)
        if getattr(verdict.shape, "notebook", False):
            why = "(notebook) " + why
        if shown[key] < SHOWN_MISSES:
            shown[key] += 1
            print(f"  miss: {folder / f'shape_{verdict.shape.seed}.py'}: {verdict.shape.fault}, {api} on line {line}, "
                  f"edit on {sorted(verdict.shape.planted_lines, key=str)}: {' '.join(why.split())[:240]}")
    missed = collections.defaultdict(list)
    for verdict in verdicts:
        if verdict.misses():
            missed[verdict.shape.fault].append(verdict.shape.seed)
    for fault, seeds in sorted(missed.items()):
        print(f"  seeds whose {fault} a flagging test missed: {' '.join(map(str, sorted(seeds)))}")
    for failure in failures[:SHOWN_MISSES]:
        print(f"  scan failed: {failure}")
    written = [(ok, verdict) for verdict in verdicts if getattr(verdict.shape, "forms", ())
               for *_, ok, _ in verdict.flagging]
    if written:
        right = sum(ok for ok, _ in written)
        held = ", ".join(sorted({form for _, verdict in written for form in verdict.shape.forms}))
        unanswered = sum(len(verdict.failed) for verdict in verdicts if getattr(verdict.shape, "forms", ()))
        print(f"rca_shapes: on the written forms ({held}) {right} of {len(written)} flagging tests name the "
              f"planted line ({right / len(written):.3f}); {unanswered} tests answered by no result or run "
              f"under another model's name", flush=True)
    share = named / flagging if flagging else 1.0
    print(f"rca_shapes: {len(verdicts)} scripts checked, {len(failures)} failed to scan, {flagging} flagging tests, "
          f"{named} named the planted line in {seconds:.0f} s; named right ratio {share:.3f} (goal {GOAL})",
          flush=True)
