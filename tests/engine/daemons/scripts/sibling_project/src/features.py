"""A helper module of the project, beside the script that imports it."""

import pandas as pd


def build(frame: pd.DataFrame) -> pd.DataFrame:
    return frame.assign(total=frame["a"] + frame["b"])
