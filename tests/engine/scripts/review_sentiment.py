import numpy as np
import pandas as pd
from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.linear_model import LogisticRegression
from sklearn.tree import DecisionTreeClassifier

rng = np.random.default_rng(4)
words = np.array(["great", "awful", "fine", "slow", "quick", "kind"])
reviews = pd.DataFrame({"text": [" ".join(rng.choice(words, 5)) for _ in range(300)]})
reviews["mood"] = np.where(reviews["text"].str.count("great") > reviews["text"].str.count("awful"), "good", "bad")
train, test = reviews.iloc[:200], reviews.iloc[200:]
vectorizer = TfidfVectorizer()
train_words = vectorizer.fit_transform(train["text"])
scores = {}
for model in [LogisticRegression(), DecisionTreeClassifier(random_state=0)]:
    model.fit(train_words, train["mood"])
    predicted = model.predict(vectorizer.transform(test["text"]))
    scores[type(model).__name__] = float((predicted == test["mood"]).mean())
