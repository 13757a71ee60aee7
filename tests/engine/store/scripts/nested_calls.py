import pandas as pd


def load():
    frame = pd.DataFrame({"a": range(30), "b": [i % 3 for i in range(30)]})
    return frame


def clean(df):
    out = df.dropna()
    for k in range(3):
        out = out.assign(c=out["a"] * k)
    return out


def split(df):
    left = df[df["b"] == 0]
    right = df[df["b"] != 0]
    return left, right


raw = load()
cleaned = clean(raw)
first, second = split(cleaned)
merged = pd.concat([first, second])
for part in [first, second]:
    summary = part.describe()
final = merged[merged["a"] > 3]
