from sklearn.datasets import load_wine
from sklearn.linear_model import LogisticRegression
from wine_helpers import split

wine = load_wine(as_frame=True).frame
X_train, X_test, y_train, y_test = split(wine)
model = LogisticRegression(max_iter=5000).fit(X_train, y_train)
accuracy = model.score(X_test, y_test)
