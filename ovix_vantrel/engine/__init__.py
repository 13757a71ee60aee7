"""The engine: scanner, lineage, tests, RCA and the IDE daemon."""

import logging

# The engine's diagnostics are meant to be seen when it runs as the IDE's daemon.
logging.basicConfig(level=logging.INFO)
