"""A small command for developers: it scans one script and writes the script's lineage as DOT
and as JSON into a new private folder of the temporary folder, printing each file's path.

    python -m ovix_vantrel.engine.implementations.scanner.lineage_command script.py
"""

from __future__ import annotations

import os
import sys

from ovix_vantrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
from ovix_vantrel.engine.utils.dot_to_json import write_lineage_files


def main(argv: list[str]) -> int:
    """Scan the script named by ``argv[1]`` and write its lineage as DOT and as JSON."""
    if len(argv) < 2:
        print(f"Usage: {argv[0]} script.py", file=sys.stderr)
        return 1
    script_path = os.path.abspath(argv[1])
    with open(script_path) as handle:
        code = handle.read()
    os.chdir(os.path.dirname(script_path))
    scan_result = DebuggerCodeScanner().scan_code(code, scan_globals={"__file__": script_path})
    for path in write_lineage_files(scan_result, argv[1]):
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
