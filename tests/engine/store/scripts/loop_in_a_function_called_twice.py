"""A loop inside a function that the script calls twice: one loop cluster inside each call's cluster."""

import pandas as pd


def encoded(frame):
    frame = frame.copy()
    for column in ["colour", "size"]:
        frame[column] = frame[column].astype("category").cat.codes
    return frame


raw = pd.DataFrame({"colour": ["red", "blue", "red"], "size": ["S", "M", "L"], "price": [1.0, 2.0, 3.0]})
first = encoded(raw)
second = encoded(raw.iloc[:2])
