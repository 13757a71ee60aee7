"""Machine-learning data testing: datasets, scans and the engine daemon."""

from importlib.util import find_spec as _find_spec
from pathlib import Path as _Path

__version__ = "0.1.0"

if _find_spec(f"{__name__}._native") is None:
    # Python found a source folder (a clone's ovix_vantrel/, from the folder the program runs in) before
    # the installed package; every scan would fail later on the bare missing module.
    raise ImportError(
        f"ovix_vantrel is imported from the source folder {_Path(__file__).resolve().parent}, which has no "
        "compiled core (ovix_vantrel._native): run from a folder outside the clone to use the installed package, "
        "or install the clone editable (python -m pip install -c constraints.txt -e .) to use it here.",
        name=f"{__name__}._native",
    )
