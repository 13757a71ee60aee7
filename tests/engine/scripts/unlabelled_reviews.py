import numpy as np
import pandas as pd
from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.linear_model import LogisticRegression

rng = np.random.default_rng(4)
words = np.array(["great", "awful", "fine", "slow", "quick", "kind"])
reviews = pd.DataFrame({"text": [" ".join(rng.choice(words, 5)) for _ in range(300)]})
reviews["mood"] = np.where(reviews["text"].str.count("great") > reviews["text"].str.count("awful"), "good", "bad")
train, test = reviews.iloc[:200], reviews.iloc[200:].drop(columns=["mood"])
vectorizer = TfidfVectorizer()
words_train = vectorizer.fit_transform(train["text"])
model = LogisticRegression().fit(words_train, train["mood"])
words_test = vectorizer.transform(test["text"])
predicted = model.predict(words_test)
