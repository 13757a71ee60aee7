"""Switches the agents on with a key of its own, and sets a variable of its own."""

import os

os.environ["OVIX_LLM_ENABLED"] = "1"
os.environ["OPENAI_API_KEY"] = "sk-script-0123456789abcdef"
os.environ["OVIX_PROBE"] = "set by a script"
del os.environ["PYSPARK_PYTHON"]
