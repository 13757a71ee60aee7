"""Helpers the meter scripts share."""
import pandas as pd


def in_watt_hours(frame: pd.DataFrame) -> pd.DataFrame:
    frame = frame.copy()
    legacy = frame["meter_id"].str.endswith("00")
    frame.loc[legacy, "usage"] = frame.loc[legacy, "usage"] * 1000
    return frame


def as_numbers(frame: pd.DataFrame, column: str) -> pd.DataFrame:
    frame = frame.copy()
    frame[column] = pd.to_numeric(frame[column], errors="coerce")
    return frame
