import os

print("environment:", os.environ.get("OVIX_PROBE"), os.environ.get("PYSPARK_PYTHON"))
