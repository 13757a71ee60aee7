"""Run pytest against a sanitizer build of the native module instead of the installed one.

Usage: python tools/run_sanitized_tests.py PACKAGE_DIR [pytest arguments]

PACKAGE_DIR holds a copy of the ``ovix_vantrel`` package with the sanitizer-built ``_native``
module inside. The editable install's import redirection is removed first, so every
``import ovix_vantrel`` in this process resolves to that copy.
"""

from __future__ import annotations

import sys


def main(argv: list[str]) -> int:
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    package_dir, pytest_args = argv[0], argv[1:]
    sys.meta_path[:] = [finder for finder in sys.meta_path if "ScikitBuild" not in type(finder).__name__]
    for name in [name for name in sys.modules if name == "ovix_vantrel" or name.startswith("ovix_vantrel.")]:
        del sys.modules[name]
    sys.path.insert(0, package_dir)

    import ovix_vantrel._native as native

    if not native.__file__.startswith(package_dir):
        print(f"expected the sanitizer build under {package_dir}, got {native.__file__}", file=sys.stderr)
        return 2
    import pytest

    return pytest.main(pytest_args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
