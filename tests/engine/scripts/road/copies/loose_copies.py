import pandas as pd

meters = pd.read_csv("meters.csv")
# A slice of a frame the script still holds: pandas warns of this one.
busy = meters[meters["usage"] > 120]
busy["doubled"] = busy["usage"] * 2
# Slices of frames nobody holds any more: pandas says nothing of these.
quiet = pd.read_csv("meters.csv").dropna()
quiet["halved"] = quiet["usage"] / 2
phases = pd.read_csv("meters.csv")[["usage", "phase"]].head(50)
phases["phase"] = phases["phase"] + 1
print("rows", len(busy), len(quiet), len(phases))
