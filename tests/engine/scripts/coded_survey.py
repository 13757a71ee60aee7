import numpy as np
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

rng = np.random.default_rng(11)
rows = 500
# Survey answers coded as digit text, as a questionnaire export holds them, beside text and numbers.
survey = pd.DataFrame({"schooling": rng.choice(["1", "2", "3", "4", "5"], rows),
                       "union": rng.choice(["yes", "no"], rows),
                       "hours": rng.normal(38.0, 6.0, rows).round(1),
                       "years": rng.integers(0, 40, rows)})
survey["votes"] = ((survey["union"] == "yes") ^ (rng.random(rows) < 0.15)).astype(int)
X_train, X_test, y_train, y_test = train_test_split(survey.drop(columns="votes"), survey["votes"],
                                                    random_state=2)
encode = ColumnTransformer([("text", OneHotEncoder(handle_unknown="ignore"), ["schooling", "union"]),
                            ("numbers", StandardScaler(), ["hours", "years"])])
model = Pipeline([("encode", encode), ("classify", LogisticRegression())])
model.fit(X_train, y_train)
predictions = model.predict(X_test)
accuracy = float((predictions == y_test).mean())
