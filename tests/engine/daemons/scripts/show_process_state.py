"""Prints the process settings a scanned script runs under."""

import json
import os
import sys
import warnings

import numpy as np

print("process state:", json.dumps({"argv": sys.argv, "first_warning_filter": warnings.filters[0][0],
                                    "numpy_errors": np.geterr(), "folder": os.getcwd(),
                                    "path_entries": len(sys.path), "sklearn_loaded": "sklearn.base" in sys.modules}))
