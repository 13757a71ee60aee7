import pickle

from sklearn.datasets import load_wine
from sklearn.model_selection import train_test_split
from sklearn.svm import SVC

X, y = load_wine(return_X_y=True, as_frame=True)
X = X[["alcohol", "flavanoids", "hue"]]
X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=8)
svc = SVC().fit(X_train, y_train)
restored = pickle.loads(pickle.dumps(svc))
print("accuracy:", restored.score(X_test, y_test))
