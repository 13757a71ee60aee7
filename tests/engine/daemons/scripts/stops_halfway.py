import pandas as pd

frame = pd.DataFrame({"x": [1.0, 2.0, 3.0]})
doubled = frame * 2
raise ValueError("stopped on purpose")
