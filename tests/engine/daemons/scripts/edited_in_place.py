from pathlib import Path

import pandas as pd

people = pd.read_csv(Path(__file__).with_name("people_income.csv"))
people.loc[:9, "income"] = 9_900_000.0
selected = people[["age", "income", "label"]]
