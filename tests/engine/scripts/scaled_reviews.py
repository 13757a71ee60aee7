import numpy as np
import pandas as pd
from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.linear_model import LogisticRegression
from sklearn.preprocessing import StandardScaler

rng = np.random.default_rng(3)
words = np.array(["bright", "calm", "small", "noisy", "garden", "station"])
reviews = pd.DataFrame({"text": [" ".join(rng.choice(words, 4, p=[.1] * 5 + [.5] if i >= 160 else None)) for i in range(240)],
                        "rooms": rng.integers(1, 6, 240), "area": rng.uniform(30, 200, 240).round(1)})
reviews["liked"] = reviews["text"].str.contains("garden").astype(int)
train, test = reviews.iloc[:160], reviews.iloc[160:]
scaler = StandardScaler().set_output(transform="default")
sizes = scaler.fit_transform(train[["rooms", "area"]])
vectorizer = TfidfVectorizer()
words_train = vectorizer.fit_transform(train["text"])
words_test = vectorizer.transform(test["text"])
model = LogisticRegression().fit(words_train, train["liked"])
accuracy = model.score(words_test, test["liked"])
