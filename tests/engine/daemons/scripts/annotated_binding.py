import pandas as pd


def drop_missing(frame: pd.DataFrame) -> pd.DataFrame:
    return frame.dropna()


raw = pd.DataFrame({"a": [1.0, None, 3.0], "b": ["x", "y", None]})
merged = raw.merge(pd.DataFrame({"a": [1.0, 3.0], "c": [10, 30]}), on="a", how="left")
clean: pd.DataFrame = drop_missing(merged)
plain = drop_missing(raw)
print(len(clean), len(plain))
