import pandas as pd
from sklearn.datasets import load_breast_cancer
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.multioutput import MultiOutputClassifier

X, y = load_breast_cancer(return_X_y=True, as_frame=True)
X = X[["mean radius", "mean texture", "worst area"]]
Y = pd.DataFrame({"malignant": y, "large": (X["worst area"] > 900).astype(int)})
X_train, X_test, Y_train, Y_test = train_test_split(X, Y, random_state=0)
router = MultiOutputClassifier(LogisticRegression(max_iter=1000))
router.fit(X_train, Y_train)
subset_accuracy = router.score(X_test, Y_test)
output_accuracy = {column: float((router.predict(X_test)[:, index] == Y_test[column]).mean())
                   for index, column in enumerate(Y_test.columns)}
# A forest learns every output in each of its trees: no estimator stands for one output.
forest = RandomForestClassifier(n_estimators=5, random_state=0).fit(X_train, Y_train)
forest_accuracy = forest.score(X_test, Y_test)
print(round(subset_accuracy, 4), output_accuracy, round(forest_accuracy, 4))
