import os

import pandas as pd

frame = pd.DataFrame({"x": [1.0, 2.0, 3.0]})
doubled = frame * 2
if os.environ.get("ENDS_BY") == "abort":
    os.abort()
os._exit(3)
