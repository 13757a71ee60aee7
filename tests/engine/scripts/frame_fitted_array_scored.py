from sklearn.datasets import load_iris
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

iris = load_iris(as_frame=True)
X_train, X_test, y_train, y_test = train_test_split(iris.data, iris.target, test_size=0.4, random_state=0)
model = LogisticRegression(max_iter=1000).fit(X_train, y_train)
test_rows = X_test.to_numpy()
accuracy = float((model.predict(test_rows) == y_test.to_numpy()).mean())
print(round(accuracy, 3))
