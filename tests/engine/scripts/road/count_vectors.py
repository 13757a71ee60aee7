import numpy as np
import pandas as pd
from sklearn.feature_extraction.text import CountVectorizer
from sklearn.metrics import accuracy_score
from sklearn.naive_bayes import MultinomialNB

rng = np.random.default_rng(11)
vocabulary = np.array([f"word{n}" for n in range(700)])
topics = rng.integers(0, 2, 400)
texts = [" ".join(rng.choice(vocabulary[topic * 300:topic * 300 + 400], 12)) for topic in topics]
posts = pd.DataFrame({"text": texts, "topic": np.where(topics == 1, "sports", "politics")})
train, test = posts.iloc[:300], posts.iloc[300:]
vectorizer = CountVectorizer(max_features=512)
X_train = vectorizer.fit_transform(train["text"])
X_test = vectorizer.transform(test["text"])
nb = MultinomialNB()
nb.fit(X_train, train["topic"])
print("accuracy:", accuracy_score(test["topic"], nb.predict(X_test)))
