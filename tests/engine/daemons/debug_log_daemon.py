"""Starts the daemon with its own modules logging at debug level. Arguments are the daemon's own."""

from __future__ import annotations

import logging
import runpy

if __name__ == "__main__":
    logging.getLogger("ovix_vantrel.engine.daemons").setLevel(logging.DEBUG)
    runpy.run_module("ovix_vantrel.engine.daemons.full.daemon", run_name="__main__", alter_sys=True)
