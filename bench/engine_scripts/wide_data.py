"""A wide numeric frame with gaps, and a TF-IDF of a text column feeding a logistic regression."""

import os

import numpy as np
import pandas as pd
from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

ROWS = int(os.environ.get("OVIX_BENCH_ROWS", "675"))
COLUMNS = int(os.environ.get("OVIX_BENCH_COLUMNS", "1000"))

rng = np.random.default_rng(0)
wide = pd.DataFrame(rng.normal(size=(ROWS, COLUMNS)), columns=[f"f{i}" for i in range(COLUMNS)])
wide.iloc[::7, ::3] = np.nan

words = np.array(["good", "bad", "fine", "poor", "great", "awful", "nice", "dull", "fast", "slow"])
texts = [" ".join(rng.choice(words, 12)) + f" w{i % 400}" for i in range(ROWS)]
reviews = pd.DataFrame({"text": texts, "label": rng.integers(0, 2, ROWS)})
train, test = train_test_split(reviews, random_state=0)
vectorizer = TfidfVectorizer()
x_train = vectorizer.fit_transform(train["text"])
x_test = vectorizer.transform(test["text"])
model = LogisticRegression(max_iter=200).fit(x_train, train["label"])
accuracy = model.score(x_test, test["label"])
