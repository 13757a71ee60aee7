import pandas as pd

codes = pd.DataFrame({"code": ["a" * 40 + "!", "aaaa", "bbb", None] * 3, "size": list(range(12))})
