import pandas as pd
from sklearn.datasets import load_digits
from sklearn.tree import DecisionTreeClassifier
from sklearn.metrics import accuracy_score
from sklearn.model_selection import train_test_split

digits = load_digits()
names = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"]
pixels = pd.DataFrame(digits.data[:400, 18:46:3], columns=[f"pixel_{n}" for n in range(18, 46, 3)])
labels = pd.Series([names[d] for d in digits.target[:400]], name="digit")
X_train, X_test, y_train, y_test = train_test_split(pixels, labels, test_size=0.25, random_state=1)
model = DecisionTreeClassifier(max_depth=8, random_state=0)
model.fit(X_train, y_train)
predicted = model.predict(X_test)
print("accuracy:", accuracy_score(y_test, predicted))
