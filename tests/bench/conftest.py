import sys
from pathlib import Path

# bench/ sits beside the package, not inside it; a bare `pytest` does not put the root on the path.
_ROOT = str(Path(__file__).resolve().parents[2])
if _ROOT not in sys.path:
    sys.path.insert(0, _ROOT)
