"""Where the data folders shipped with the package lie."""

from __future__ import annotations

import os
import sys

_ENGINE_PACKAGE = "ovix_vantrel.engine"


def _get_sample_data_path(folder_name: str = "sample_data") -> str:
    """The packaged folder ``folder_name`` (a relative path, "/"-separated), found
    beside the engine package's source file. Checks nothing and creates nothing.
    """
    engine_file = getattr(sys.modules[_ENGINE_PACKAGE], "__file__", None)
    if not engine_file:
        raise ValueError('Unable to find source for module "ovix_vantrel".')
    folder = os.path.dirname(engine_file)
    if engine_file.endswith(".py"):
        return os.path.join(folder, folder_name)
    # Shipped as one extension module: the data sits in a folder named after the package.
    return os.path.join(folder, "ovix_vantrel", folder_name)
