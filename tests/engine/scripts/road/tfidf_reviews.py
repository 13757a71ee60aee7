import numpy as np
import pandas as pd
from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score
from sklearn.naive_bayes import MultinomialNB
from sklearn.pipeline import make_pipeline

rng = np.random.default_rng(7)
words = np.array(["tasty", "bland", "fresh", "stale", "warm", "cold", "friendly", "rude"])
reviews = pd.DataFrame({"text": [" ".join(rng.choice(words, 6)) for _ in range(300)]})
good = reviews["text"].str.count("tasty|fresh|friendly") >= reviews["text"].str.count("bland|stale|rude")
reviews["sentiment"] = np.where(good ^ (rng.random(300) < 0.1), "positive", "negative")
train, test = reviews.iloc[:220], reviews.iloc[220:]

vectorizer = TfidfVectorizer()
train_vectors = vectorizer.fit_transform(train["text"])
test_vectors = vectorizer.transform(test["text"])
clf = LogisticRegression()
clf.fit(train_vectors, train["sentiment"])
print("accuracy:", accuracy_score(test["sentiment"], clf.predict(test_vectors)))

text_model = make_pipeline(TfidfVectorizer(), MultinomialNB())
text_model.fit(train["text"], train["sentiment"])
print("pipeline accuracy:", text_model.score(test["text"], test["sentiment"]))
