import pandas as pd

raw = pd.DataFrame({"age": [20.0, None, 35.0, 41.0], "city": ["Zürich", "b", "a", None]})
clean = raw.dropna()
wide = (clean
        .assign(age2=clean.age * 2))
