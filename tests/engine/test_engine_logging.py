"""Importing the engine as a library leaves the application's logging as it was."""

import subprocess
import sys

_PROBE = """
import logging
import ovix_vantrel.engine
import ovix_vantrel.engine.daemons.full.daemon
root = logging.getLogger()
print(len(root.handlers), root.level)
"""


def test_importing_the_engine_configures_no_logging():
    done = subprocess.run([sys.executable, "-c", _PROBE], capture_output=True, text=True, check=True, timeout=300)
    assert done.stdout.split() == ["0", str(30)]  # no handler, and the root logger's own WARNING level
