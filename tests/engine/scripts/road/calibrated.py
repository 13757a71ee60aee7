from sklearn.calibration import CalibratedClassifierCV
from sklearn.datasets import load_breast_cancer
from sklearn.model_selection import train_test_split
from sklearn.svm import LinearSVC

X, y = load_breast_cancer(return_X_y=True, as_frame=True)
X = X[["mean radius", "mean smoothness", "worst texture"]]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=2)
calibrated = CalibratedClassifierCV(LinearSVC(max_iter=5000), cv=3)
calibrated.fit(X_train, y_train)
probabilities = calibrated.predict_proba(X_test)[:, 1]
print("accuracy:", calibrated.score(X_test, y_test))
