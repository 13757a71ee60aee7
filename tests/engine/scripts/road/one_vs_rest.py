from sklearn.datasets import load_iris
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score
from sklearn.model_selection import train_test_split
from sklearn.multiclass import OneVsRestClassifier

X, y = load_iris(return_X_y=True, as_frame=True)
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.4, random_state=6)
ovr = OneVsRestClassifier(LogisticRegression(max_iter=500)).fit(X_train, y_train)
y_pred = ovr.predict(X_test)
print("accuracy:", accuracy_score(y_test, y_pred))
