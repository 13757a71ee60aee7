"""Which files are library code, decided from the installation's directories without listing them."""

from __future__ import annotations

import itertools
from pathlib import Path

import pytest

from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner
from ovix_vantrel.engine.implementations.scanner.code_scanner import _GENERATED_MODULE_NAMES, _listed_forms
from ovix_vantrel.engine.implementations.scanner.tracer_scanner import TracerScannerImplementation

SAMPLED_PER_DIRECTORY = 400


def _frame_of_file(path: str):
    namespace: dict = {}
    exec(compile("import sys\ncaptured = sys._getframe()", path, "exec"), namespace)
    return namespace["captured"]


def _listing_memo(directories) -> dict[str, bool]:
    """The memo as a listing of every source file under the directories made it, cut to a sample."""
    memo = {}
    for directory in directories:
        try:
            for source_file in itertools.islice(Path(directory).glob("**/*.py"), SAMPLED_PER_DIRECTORY):
                memo[str(source_file.absolute())] = False
        except OSError:
            continue
    memo.update(dict.fromkeys(_GENERATED_MODULE_NAMES, False))
    return memo


def test_classification_matches_a_listing_of_the_installed_files(user_scripts):
    scanner = DebuggerCodeScanner()
    directories = set(scanner.MODULE_PATHS_TO_SKIP)
    listing = _listing_memo(directories)
    by_listing = TracerScannerImplementation(skip_module_paths=directories, user_code_cache=dict(listing))
    user_files = [str(path) for path in Path(user_scripts).glob("*.py")] + [str(Path(__file__))]
    sample = [*listing, *user_files, "/tmp/job/train.py", "<string>", "<frozen posixpath>"]
    assert len(listing) > 500 and user_files

    answers = {path: scanner.tracer_scanner.is_user_code(_frame_of_file(path)) for path in sample}

    assert answers == {path: by_listing.is_user_code(_frame_of_file(path)) for path in sample}
    # "<string>" is code that libraries compile from text; the scanned script runs under a name of its own.
    assert {path for path, user in answers.items() if user} == set(user_files)


@pytest.mark.parametrize(
    "directory",
    ["/srv/env/lib/python3/site-packages", "/srv/env/lib/python3/site-packages/", "/srv/env//lib/python3/site-packages",
     "/srv/env/./lib/python3/site-packages"],
)
def test_a_library_directory_spelled_unusually_still_covers_its_files(directory):
    directories = {directory}
    tracer = TracerScannerImplementation(skip_module_paths=directories | _listed_forms(directories))
    assert tracer.is_user_code(_frame_of_file("/srv/env/lib/python3/site-packages/pkg/module.py")) is False
    assert tracer.is_user_code(_frame_of_file("/srv/env/lib/python3/elsewhere.py")) is True
