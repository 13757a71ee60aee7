"""Run the condition fuzzing properties with many examples.

Usage: python tools/fuzz_conditions.py [EXAMPLES] [pytest arguments]

The test suite runs the properties of tests/core/datasets/test_condition_fuzz.py with a few
hundred examples each; this runs them with EXAMPLES each (default 20000) and stops at the
first failure, which hypothesis then shrinks to a small case.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TESTS = ROOT / "tests" / "core" / "datasets" / "test_condition_fuzz.py"


def main(argv: list[str]) -> int:
    examples = "20000"
    if argv and argv[0].isdigit():
        examples, argv = argv[0], argv[1:]
    os.environ["OVIX_FUZZ_EXAMPLES"] = examples
    import pytest

    return pytest.main(["-q", "-x", "-p", "no:cacheprovider", str(TESTS), *argv])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
